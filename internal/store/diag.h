// The remote-diagnostics pull channel: requests to agents (diag_requests)
// and the results they upload (diag_results). A request waits as "pending",
// is handed out inside the peer-list long poll (stamped with its first
// delivery time) and turns "done" when its device answers. The tables have
// no foreign keys: a device's rows are removed explicitly when it is revoked
// or deleted (deleteDiagForDevice).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct DiagRequestRow {
  std::string ID;
  std::string AccountID;
  std::string DeviceID;
  std::string Action;
  std::string Params;
  std::string Status;
  std::string CreatedBy;
  base::Time CreatedAt;
  std::optional<base::Time> DeliveredAt;  // read only by GetDiagRequest; ignored on insert
  base::Time ExpiresAt;
};

struct DiagResultRow {
  std::string RequestID;
  std::string DeviceID;  // the reporting device
  std::string Output;
  std::string Error;
  std::int64_t Bytes = 0;
  base::Time CompletedAt;
  std::int64_t Seq = 0;  // the result's row id; ignored on save
};

// A result seen through its request.
struct ControlStateRow {
  std::string DeviceID;
  std::string Output;
  std::string Error;
  base::Time CompletedAt;
  std::int64_t Seq = 0;
};

// The state read-back action.
inline constexpr std::string_view kActionGetState = "get_state";
// The account-wide read-back set, in query order.
extern const std::vector<std::string> controlReadbackAccountActions;
// The per-device read-back set, in query order.
extern const std::vector<std::string> controlReadbackDeviceActions;

// Inserts the request as given (status and created_by unchanged,
// delivered_at NULL), on the caller's connection or transaction.
base::Result<void> enqueueDiagRequest(Exec& db, const DiagRequestRow& r);
// Pending, unexpired requests of the device, oldest first; `now` is in the
// stored form.
base::Result<std::vector<DiagRequestRow>> listActiveDiagRequests(Exec& db, std::string_view deviceID,
                                                                 std::string_view now);
// Whether the device has a pending request of the action that expires
// after `now` (stored form).
base::Result<bool> hasPendingDiagAction(Exec& db, std::string_view deviceID, std::string_view action,
                                        std::string_view now);
// Removes the device's results (by their own device id), then its requests.
base::Result<void> deleteDiagForDevice(Exec& db, std::string_view deviceID);

class DiagOps : protected Family {
 public:
  // A duplicate id fails ("enqueue diag request: …").
  base::Result<void> EnqueueDiagRequest(const base::Context& ctx, const DiagRequestRow& r);
  // The active requests; when there are any, every pending undelivered
  // request of the device is stamped delivered now (a failed stamp is not
  // reported). Requests stay "pending" until answered.
  base::Result<std::vector<DiagRequestRow>> ListActiveDiagRequestsForDevice(const base::Context& ctx,
                                                                            std::string_view deviceID,
                                                                            base::Time now);
  // The same list without the delivery stamp, for a read-only standby.
  base::Result<std::vector<DiagRequestRow>> ListActiveDiagRequestsForDeviceReadOnly(const base::Context& ctx,
                                                                                    std::string_view deviceID,
                                                                                    base::Time now);
  // Saves the result and marks its request "done", but only when the
  // request was addressed to the reporting device (r.DeviceID) within that
  // device's account. A result for another device's request, or for an
  // unknown request, changes nothing and is not an error.
  base::Result<void> SaveDiagResult(const base::Context& ctx, const DiagResultRow& r);
  // ErrNotFound when there is none.
  base::Result<DiagResultRow> GetDiagResult(const base::Context& ctx, std::string_view requestID);
  // The request of that account; ErrNotFound otherwise.
  base::Result<DiagRequestRow> GetDiagRequest(const base::Context& ctx, std::string_view accountID,
                                              std::string_view requestID);
  // Newest first; a limit of 0 or below means 100.
  base::Result<std::vector<DiagRequestRow>> ListDiagRequestsByAccount(const base::Context& ctx,
                                                                      std::string_view accountID, int limit);
  // Results of requests created before the cutoff, then those requests.
  base::Result<void> PruneDiag(const base::Context& ctx, base::Time cutoff);
  base::Result<void> DeleteDiagForDevice(const base::Context& ctx, std::string_view deviceID);
  base::Result<bool> HasPendingDiagAction(const base::Context& ctx, std::string_view deviceID,
                                          std::string_view action, base::Time now);

  // Newest "get_state" result per device of the account (empty output counts).
  base::Result<std::map<std::string, ControlStateRow>> LatestControlStateByAccount(const base::Context& ctx,
                                                                                   std::string_view accountID);
  // Newest non-empty result per device over the account-wide read-back set.
  base::Result<std::map<std::string, ControlStateRow>> LatestControlReadbackByAccount(const base::Context& ctx,
                                                                                      std::string_view accountID);
  // Newest non-empty result per device over the given actions; an empty
  // list gives an empty map.
  base::Result<std::map<std::string, ControlStateRow>> LatestControlReadbackByAccountForActions(
      const base::Context& ctx, std::string_view accountID, const std::vector<std::string>& actions);
  // Newest "get_state" result of the device; found false when none.
  base::Result<std::pair<ControlStateRow, bool>> LatestControlStateForDevice(const base::Context& ctx,
                                                                             std::string_view accountID,
                                                                             std::string_view deviceID);
  // Newest result of the device over the per-device read-back set (empty
  // output counts); found false when none.
  base::Result<std::pair<ControlStateRow, bool>> LatestControlReadbackForDevice(const base::Context& ctx,
                                                                                std::string_view accountID,
                                                                                std::string_view deviceID);

 protected:
  ~DiagOps() = default;
};

}  // namespace store
