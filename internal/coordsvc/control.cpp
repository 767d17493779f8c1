/*
 * Queues one diagnostics request for a device's agent. EnqueueDiag first requires a writable box,
 * then optionally looks for a waiting duplicate, builds the request row, and writes it alone or
 * together with a command-status row. The owner's account is bumped last, once the request is
 * known to be written. The clock is read once, so the duplicate check, the creation time and both
 * deadlines share one instant.
 */
#include "internal/coordsvc/control.h"

#include "internal/base/log.h"
#include "internal/coordsvc/lifecycle.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace coordsvc {

base::Result<DiagEnqueued> Control::EnqueueDiag(const base::Context& ctx, const rbac::Subject&,
                                                const DiagRequest& req) {
  TRY(s_.requireWritable());
  const base::Time now = s_.now();
  auto& st = s_.store();
  if (req.DedupPending) {
    auto pending = st.HasPendingDiagAction(ctx, req.DeviceID, req.Action, now);
    // A failed check counts as a found duplicate: the call succeeds with an empty id, so callers
    // have to look at Enqueued and not only at the result.
    if (!pending) {
      base::Logf("coordsvc: enqueue diag {} for {}: pending check failed, nothing queued: {}", req.Action,
                 req.DeviceID, pending.error().Text());
      return DiagEnqueued{};
    }
    if (*pending) return DiagEnqueued{};
  }
  TRY_ASSIGN(id, newRequestID(req.IDPrefix.empty() ? "diagreq_" : req.IDPrefix));
  // With owner acct_o and reader acct_m the request is stored under acct_m, while the status row
  // and the bump below stay with acct_o.
  store::DiagRequestRow row{.ID = id,
                            .AccountID = req.ReaderAccountID.empty() ? req.OwnerAccountID : req.ReaderAccountID,
                            .DeviceID = req.DeviceID,
                            .Action = req.Action,
                            .Params = req.Params,
                            .Status = "pending",
                            .CreatedBy = req.CreatedBy.empty() ? "ui" : req.CreatedBy,
                            .CreatedAt = now,
                            .ExpiresAt = now.Add(DiagRequestTTL)};
  base::Result<void> w;
  if (req.RecordStatus) {
    // The request and its status row in one commit; a status row that
    // cannot be written leaves the request queued.
    auto written = st.EnqueueControlCommands(
        ctx, {store::ControlCommand{.Request = row,
                                    .Status = store::CommandStatusRow{.RequestID = id,
                                                                      .AccountID = req.OwnerAccountID,
                                                                      .DeviceID = req.DeviceID,
                                                                      .Action = req.Action,
                                                                      .Lifecycle = std::string(LifecycleDispatched),
                                                                      .ConfirmDeadline = now.Add(LightConfirmWindow),
                                                                      .CreatedAt = now,
                                                                      .UpdatedAt = now}}});
    // One command went in, so its outcome is at index 0. Only the request's own error fails the
    // call.
    if (written[0].RequestErr) w = base::Fail(*written[0].RequestErr);
  } else {
    w = st.EnqueueDiagRequest(ctx, row);
  }
  if (!w) return base::Fail(internalErr("enqueue diag " + req.Action + " for " + req.DeviceID, w.error()));
  s_.bump(req.OwnerAccountID, {}, EffectsOf(OpControlEnqueueDiag));
  return DiagEnqueued{.ID = id, .Enqueued = true};
}

}  // namespace coordsvc
