// The control sub-service: remote control commands and diagnostics
// requests queued for agents.
#include "internal/coordsvc/fleet/control.h"

#include <set>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// The row is stored under the account that will read the answer: with owner acct_o and reader
// acct_m it belongs to acct_m, without a reader to acct_o. The expiry counts from the caller's
// now, so all rows of a batch expire together.
store::DiagRequestRow diagRequestRow(const DiagRequest& req, std::string id, base::Time now) {
  return store::DiagRequestRow{.ID = std::move(id),
                               .AccountID = req.ReaderAccountID.empty() ? req.OwnerAccountID : req.ReaderAccountID,
                               .DeviceID = req.DeviceID,
                               .Action = req.Action,
                               .Params = req.Params,
                               .Status = "pending",
                               .CreatedBy = req.CreatedBy.empty() ? "ui" : req.CreatedBy,
                               .CreatedAt = now,
                               .ExpiresAt = now.Add(DiagRequestTTL)};
}

// The request with its "dispatched" status row.
store::ControlCommand diagCommand(const DiagRequest& req, store::DiagRequestRow row, base::Time now) {
  // The status must be built before row is moved into the command below, because it copies row.ID
  // to tie the two together. Its account is the owner's, even when the request itself is stored
  // under a reader.
  store::CommandStatusRow status{.RequestID = row.ID,
                                 .AccountID = req.OwnerAccountID,
                                 .DeviceID = req.DeviceID,
                                 .Action = req.Action,
                                 .Lifecycle = std::string(LifecycleDispatched),
                                 .ConfirmDeadline = now.Add(LightConfirmWindow),
                                 .CreatedAt = now,
                                 .UpdatedAt = now};
  return store::ControlCommand{.Request = std::move(row), .Status = std::move(status)};
}

// Names the action and the device and keeps the store's error as the cause.
base::Error enqueueFailed(const DiagRequest& req, const base::Error& cause) {
  return internalErr("enqueue diag " + req.Action + " for " + req.DeviceID, cause);
}

}  // namespace

bool Control::diagWanted(const base::Context& ctx, const DiagRequest& req, base::Time now) {
  if (!req.DedupPending) return true;
  // The caller's now goes into the check, so expiry is judged by the same moment that dates the
  // new row.
  auto pending = s_.store().HasPendingDiagAction(ctx, req.DeviceID, req.Action, now);
  if (!pending) {
    base::Logf("coordsvc: enqueue diag {} for {}: pending check failed, nothing queued: {}", base::Quote(req.Action),
               base::Quote(req.DeviceID), pending.error().Text());
    return false;
  }
  return !*pending;
}

base::Result<DiagEnqueued> Control::EnqueueDiag(const base::Context& ctx, const rbac::Subject&,
                                                const DiagRequest& req) {
  // The writability test comes first, so a read-only box neither checks for duplicates nor creates
  // an id.
  TRY(s_.requireWritable());
  const base::Time now = s_.now();
  auto& st = s_.store();
  // A request that is not wanted is a success with an empty id and Enqueued false, not an error.
  // Callers must look at Enqueued before they use the id.
  if (!diagWanted(ctx, req, now)) return DiagEnqueued{};
  TRY_ASSIGN(id, newRequestID(req.IDPrefix.empty() ? "diagreq_" : req.IDPrefix));
  // The id is copied into the row and not moved, since it is returned at the end.
  store::DiagRequestRow row = diagRequestRow(req, id, now);
  // Starts out as success; just a failed request write turns it into an error.
  base::Result<void> w;
  if (req.RecordStatus) {
    // The request and its status row in one commit; a status row that
    // cannot be written leaves the request queued.
    auto written = st.EnqueueControlCommands(ctx, {diagCommand(req, std::move(row), now)});
    if (written[0].RequestErr) w = base::Fail(*written[0].RequestErr);
  } else {
    w = st.EnqueueDiagRequest(ctx, row);
  }
  // Returning here keeps a failed write from waking the owner's long polls for a request that does
  // not exist.
  if (!w) return base::Fail(enqueueFailed(req, w.error()));
  s_.bump(req.OwnerAccountID, {}, EffectsOf(OpControlEnqueueDiag));
  return DiagEnqueued{.ID = id, .Enqueued = true};
}

std::vector<base::Result<DiagEnqueued>> Control::EnqueueDiags(const base::Context& ctx, const rbac::Subject&,
                                                              const std::vector<DiagRequest>& reqs) {
  // Every slot starts as "nothing written", so a request skipped for a duplicate needs no further
  // assignment and results keep the places of their requests.
  std::vector<base::Result<DiagEnqueued>> out(reqs.size(), DiagEnqueued{});
  if (auto w = s_.requireWritable(); !w) {
    for (auto& o : out) o = base::Fail(w.error());
    return out;
  }
  const base::Time now = s_.now();
  // The requests to write, by kind, each with its place in reqs.
  std::vector<store::ControlCommand> commands;
  // Maps a position in commands back to reqs, as plainAt does for plain. For requests plain,
  // recorded, plain, commandAt is {1} and plainAt is {0, 2}.
  std::vector<std::size_t> commandAt;
  std::vector<store::DiagRequestRow> plain;
  std::vector<std::size_t> plainAt;
  // An earlier request of the batch waits as much as a stored one.
  std::set<std::pair<std::string_view, std::string_view>> queued;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const DiagRequest& req = reqs[i];
    // Batch rows are written after this loop, so the store cannot know of them yet and diagWanted
    // alone would let a duplicate through.
    if (req.DedupPending && queued.contains({req.DeviceID, req.Action})) continue;
    if (!diagWanted(ctx, req, now)) continue;
    auto id = newRequestID(req.IDPrefix.empty() ? "diagreq_" : req.IDPrefix);
    if (!id) {
      out[i] = base::Fail(id.error());
      continue;
    }
    // Set in advance as success and replaced below if the write fails. The id is copied here
    // because the row takes it by move a few lines on.
    out[i] = DiagEnqueued{.ID = *id, .Enqueued = true};
    // The views point into reqs, which outlives the set. Requests without DedupPending are entered
    // too, so a later one that asks for the check finds them.
    queued.insert({req.DeviceID, req.Action});
    if (req.RecordStatus) {
      commands.push_back(diagCommand(req, diagRequestRow(req, std::move(*id), now), now));
      commandAt.push_back(i);
    } else {
      plain.push_back(diagRequestRow(req, std::move(*id), now));
      plainAt.push_back(i);
    }
  }
  auto& st = s_.store();
  if (!commands.empty()) {
    auto written = st.EnqueueControlCommands(ctx, commands);
    for (std::size_t k = 0; k < written.size(); ++k) {
      if (!written[k].RequestErr) continue;
      // The index k counts commands, not requests, so both the result slot and the error text must
      // go through commandAt.
      out[commandAt[k]] = base::Fail(enqueueFailed(reqs[commandAt[k]], *written[k].RequestErr));
    }
  }
  if (!plain.empty()) {
    auto written = st.EnqueueDiagRequests(ctx, plain);
    for (std::size_t k = 0; k < written.size(); ++k) {
      if (!written[k]) out[plainAt[k]] = base::Fail(enqueueFailed(reqs[plainAt[k]], written[k].error()));
    }
  }
  // Owners are woken after both writes, once each, and only if at least one of their requests was
  // stored. The wake order follows reqs.
  std::set<std::string_view> woken;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (out[i] && out[i]->Enqueued && woken.insert(reqs[i].OwnerAccountID).second) {
      s_.bump(reqs[i].OwnerAccountID, {}, EffectsOf(OpControlEnqueueDiag));
    }
  }
  return out;
}

}  // namespace coordsvc
