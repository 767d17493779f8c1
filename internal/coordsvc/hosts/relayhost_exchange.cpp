// The host reconciler's report-and-plan exchange: one call stores the
// host's report, writes the audit lines it causes, lets the adoption and
// apply machinery react, and builds the plan with a one-time join token
// when the gate lets one through. Everything is decided by the rows in the
// store; the exchange keeps nothing between calls.
#include <chrono>

#include "internal/base/json.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/coordsvc/devterm/relayhost_state.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Passed to the report upsert as the window in which an unchanged report is not written again. A
// repeat at four minutes leaves ReportedAt alone, and one at five moves it.
constexpr base::Duration kReportRewrite = std::chrono::minutes(5);
constexpr base::Duration kHostTokenLife = std::chrono::minutes(15);
// Number of tokens the store hands out per generation. The fourth request in one generation gets
// "token_budget", and a new generation starts a fresh count.
constexpr std::int64_t kHostTokenBudget = 3;

// The adoption progress in a row's stored facts; empty when they do not
// decode or carry no adoption facts.
protocol::TermHostProgress storedAdoptProgress(const std::optional<store::DevTermRelayHost>& row) {
  if (!row) return {};
  protocol::TermRelayHostFacts facts;
  if (!base::json::Decode(row->FactsJSON, &facts) || !facts.Adopt) return {};
  return facts.Adopt->Progress;
}

}  // namespace

// Generates the token, stores its hash with an expiry of now plus 15 minutes, and returns the
// clear text, which is not kept in the row. A lost reply therefore cannot be replayed, and the
// host has to ask for another token, which uses up budget.
base::Result<relayHostToken> DevTerm::issueRelayHostToken(const base::Context& ctx, std::string_view deviceID,
                                                          std::int64_t generation, std::string_view relayID,
                                                          base::Time now) {
  auto token = newDevTermJoinToken();
  if (!token) return base::Fail(internalErr("generate join token failed", token.error()));
  const store::DevTermRelayJoinToken row{
      .TokenHash = token->Hash, .RelayID = std::string(relayID), .ExpiresAt = now.Add(kHostTokenLife)};
  auto w = s_.store().IssueDevTermRelayHostToken(ctx, deviceID, generation, row, kHostTokenBudget, now);
  // Success and failure are both audited, before the error is sorted out below. The target carries
  // eight characters of the hash and never the token text, so a log line can be matched to a
  // stored row without revealing the token.
  AuditAdminAction("host:" + std::string(deviceID), "devterm.relay_host_token",
                   std::string(relayID) + ":" + token->Hash.substr(0, 8),
                   w ? std::nullopt : std::optional<base::Error>(w.error()));
  if (w) return relayHostToken{.Token = std::move(token->Text)};
  // These two store errors become plan reasons instead of failures, so the host still gets a full
  // plan with an empty token. Any other error fails the whole exchange, although the report is
  // already stored by then.
  if (base::Is(w.error(), store::ErrBudgetExhausted)) return relayHostToken{.Reason = "token_budget"};
  if (IsNotFound(w.error())) return relayHostToken{.Reason = "state_changed"};
  return base::Fail(internalErr("issue relay host token failed", w.error()));
}

// The order of steps matters: check the device, read the old rows, store the report, read the row
// back, let release and apply update it, then build the plan from the result. Audits come from
// comparing old with new, so the earlier reads cannot move below the upsert.
base::Result<protocol::TermRelayHostPlan> DevTerm::RelayHostPlan(const base::Context& ctx, std::string_view deviceID,
                                                                 std::string_view remoteAddr,
                                                                 protocol::TermRelayHostReport report) {
  TRY(s_.requireWritable());
  // Checked before anything is stored, so an ineligible device gets its plan without leaving a row
  // behind.
  auto elig = relayHostEligible(ctx, deviceID);
  if (!elig) return base::Fail(internalErr("relay host eligibility lookup failed", elig.error()));
  if (!elig->Ok) return protocol::IneligibleTermRelayHostPlan();

  sanitizeTermHostFacts(report.Facts);
  TRY_ASSIGN(accepted, relayHostReportFacts(report));
  // From here on the accepted phase replaces the reported one, for the stored row as well as the
  // "manual" test further down. A phase such as "dancing" has become "unknown" here.
  report.Phase = accepted.Phase;
  const base::Time now = s_.now();

  // Must be read before the upsert, which overwrites the phase, reason and facts that the audits
  // below compare against. Not found just means a first report and leaves prev empty.
  std::optional<store::DevTermRelayHost> prev;
  if (auto p = s_.store().GetDevTermRelayHost(ctx, deviceID)) {
    prev = std::move(*p);
  } else if (!IsNotFound(p.error())) {
    return base::Fail(internalErr("read relay host failed", p.error()));
  }
  std::optional<store::TermgwHostAdopt> prevAdopt;
  if (report.Ttyd) {
    if (auto a = s_.store().GetTermgwHostAdopt(ctx, deviceID)) {
      prevAdopt = std::move(*a);
    } else if (!IsNotFound(a.error())) {
      return base::Fail(internalErr("read termgw host adopt failed", a.error()));
    }
  }

  std::optional<store::TermgwHostAdoptReportRow> ttydRow = ttydReportRow(report.Ttyd);
  // Records whether the ttyd part was accepted, before the row is moved into the stored report. If
  // it was not, the steps below act as if the host had sent no ttyd facts.
  const bool ttydAccepted = ttydRow.has_value();
  const store::DevTermRelayHostReportRow stored{.Phase = report.Phase,
                                               .Reason = report.Reason,
                                               .FactsJSON = std::move(accepted.FactsJSON),
                                               .Remote = std::string(remoteAddr),
                                               .Ttyd = std::move(ttydRow)};
  if (auto w = s_.store().UpsertDevTermRelayHostReport(ctx, deviceID, stored, kReportRewrite, now); !w) {
    // The upsert can also answer not found, even though the device was eligible a moment ago. That
    // gets the same plan as any ineligible device, not an error.
    if (IsNotFound(w.error())) return protocol::IneligibleTermRelayHostPlan();
    return base::Fail(internalErr("record relay host report failed", w.error()));
  }

  const std::optional<protocol::TermgwTtydFacts> ttyd = ttydAccepted ? report.Ttyd : std::nullopt;
  TRY(ttydLegacyAudit(ctx, deviceID, ttyd));
  if (prevAdopt && ttyd) {
    termHostApplyResultAudit(deviceID, "termgw.host_apply_result", prevAdopt->HostID, prevAdopt->ApplyGen,
                             {.AppliedGen = prevAdopt->AppliedGen, .Phase = prevAdopt->Phase}, ttyd->Progress);
  }

  // The report row holds just what the host sent. Desired, Generation, the relay binding and the
  // adoption state come from this second read, and the whole plan is built on them.
  auto read = s_.store().GetDevTermRelayHost(ctx, deviceID);
  if (!read) return base::Fail(internalErr("read relay host failed", read.error()));
  store::DevTermRelayHost cur = std::move(*read);

  // Phases are audited only for hosts the owner ever turned on.
  if ((cur.Generation > 0 || cur.Desired == "on") &&
      (!prev || cur.Phase != prev->Phase || cur.Reason != prev->Reason)) {
    std::string target = std::string(deviceID) + ":" + cur.Phase;
    if (!cur.Reason.empty()) target += ":" + cur.Reason;
    AuditAdminAction("host:" + std::string(deviceID), "devterm.relay_host_phase", target, std::nullopt);
  }

  // Release runs before apply, and each returns the row to go on with. Replacing cur after each
  // one keeps the later steps and the plan from working on a stale adoption state.
  TRY_ASSIGN(released, relayAdoptFinishRelease(ctx, cur, report));
  cur = std::move(released);
  // The relay ids must match, so progress reported for some other relay is not audited against
  // this row's apply generation.
  if (report.Facts.Adopt && cur.AdoptState == "adopted" && report.Facts.Adopt->RelayID == cur.RelayID) {
    termHostApplyResultAudit(deviceID, "devterm.relay_host_apply_result", cur.RelayID, cur.ApplyGen,
                             storedAdoptProgress(prev), report.Facts.Adopt->Progress);
  }
  TRY_ASSIGN(applied, relayApplyRecord(ctx, cur, report));
  cur = std::move(applied);

  auto relay = boundRelay(ctx, cur);
  if (!relay) return base::Fail(internalErr("read relay failed", relay.error()));

  protocol::TermRelayHostPlan plan = protocol::EligibleTermRelayHostPlan();
  plan.Desired = cur.Desired;
  plan.Generation = cur.Generation;
  if (*relay) plan.RelayID = (*relay)->RelayID;
  // Filled in before the Desired check, so a host that is turned off still receives these
  // sections.
  TRY(termHostPlanSections(ctx, plan, elig->Device, cur, report));

  if (cur.Desired != "on") return plan;
  if (!*relay) {
    plan.Reason = "relay_missing";
    return plan;
  }
  const store::DevTermRelay& r = **relay;
  plan.EntryOrigin = r.EntryOrigin;
  plan.StaticEndpoint = r.StaticEndpoint;
  // The relay's own region wins, and the device's region is the fallback when the relay has none.
  plan.HomeRegionID = r.HomeRegionID.empty() ? elig->Device.HomeRegionID : r.HomeRegionID;
  plan.FrontDoorConfirmed = cur.FrontDoorConfirmedAt.has_value();
  plan.KnownCaddyVersions = {"v2.11.4"};

  auto termgw = relayTermgw(ctx, report.Facts.Arch);
  if (!termgw) return base::Fail(internalErr("resolve managed termgw failed", termgw.error()));
  plan.Termgw = std::move(*termgw);
  auto entries = operatorEntries(ctx);
  if (!entries) return base::Fail(internalErr("list termgw hosts failed", entries.error()));

  // With an external front door, or a relay that is adopted or being released, the host may not
  // set up a front door, whatever the conditions below would say.
  if (cur.FrontDoorMode == "external" || cur.AdoptState == "adopted" || cur.AdoptState == "releasing") {
    plan.FrontDoorAllowed = false;
  } else {
    // Either sign of a hand-made relay is enough: the phase, or a manual relay id among the facts.
    const bool manual = report.Phase == "manual" || !report.Facts.ManualRelayID.empty();
    plan.FrontDoorAllowed = cur.ConfirmedAt.has_value() && r.State != "disabled" && !manual &&
                            entries->contains(r.EntryOrigin) && plan.FrontDoorConfirmed;
  }

  // An empty result lets a token through; otherwise the text names what stopped it and may become
  // the plan's reason.
  const std::string block = relayHostTokenBlock(cur, *relay, report, *entries, plan.HomeRegionID, plan.Termgw);
  if (block.empty()) {
    TRY_ASSIGN(t, issueRelayHostToken(ctx, deviceID, cur.Generation, r.RelayID, now));
    plan.JoinToken = std::move(t.Token);
    plan.Reason = std::move(t.Reason);
  } else if (block == "token_not_requested" || (block == "relay_not_pending" && r.State == "active")) {
    // Nothing to hand out: the relay runs, or the host asked for nothing.
    if (!plan.Termgw) plan.Reason = "termgw_unavailable";
  } else {
    plan.Reason = block;
  }
  return plan;
}

}  // namespace coordsvc
