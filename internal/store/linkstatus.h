// The latest link snapshot per directed pair (reporter -> peer), with the
// receive and send rates the store derives from the previous snapshot.
// The table has no foreign keys: a device's rows are removed explicitly
// when it is revoked or deleted (deleteLinkStatusForDevice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct LinkStatusRow {
  std::string ReporterDeviceID;
  std::string PeerDeviceID;
  std::string Mode;
  std::optional<base::Time> LastHandshake;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::string Endpoint;
  base::Time ReportedAt;
  std::int64_t DirectRTTms = 0;
  std::uint64_t RxRateBps = 0;  // bytes per second, computed by the store
  std::uint64_t TxRateBps = 0;  // bytes per second, computed by the store
  std::string RelayRegion;
  std::int64_t RelayRTTms = 0;
  std::int64_t LossPct = 0;
  std::int64_t RelayLossPct = 0;
  std::int64_t DirectJitterMs = 0;
  std::int64_t RelayJitterMs = 0;
  std::string LinkState;
  bool Settled = false;
  std::uint64_t RaddrMatchTotal = 0;
  std::uint64_t RaddrMismatchTotal = 0;
  std::optional<bool> RelayCongested;               // absent: not measured
  std::optional<std::uint64_t> RelayBusyEpisodes;   // absent: not measured
};

// The rate of a cumulative counter between two snapshots, in units per
// second: 0 when the counter went backwards or no time passed.
std::uint64_t counterRate(std::uint64_t prev, std::uint64_t cur, double elapsedSec);

// Removes every row in which the device is reporter or peer, on the
// caller's connection or transaction.
base::Result<void> deleteLinkStatusForDevice(Exec& db, std::string_view deviceID);

class LinkStatusOps : protected Family {
 public:
  // Stores one snapshot in one transaction; the row's own rates are
  // ignored and derived from the stored snapshot of the same pair.
  base::Result<void> UpsertLinkStatus(const base::Context& ctx, const LinkStatusRow& row);
  // Rows between live devices of the account (both ends).
  base::Result<std::vector<LinkStatusRow>> ListLinkStatusByAccount(const base::Context& ctx,
                                                                   std::string_view accountID);
  // Rows between live devices of any account.
  base::Result<std::vector<LinkStatusRow>> ListAllLinkStatus(const base::Context& ctx);
  // Rows whose reporter and peer are both in ids and both live. Any number
  // of ids: the list travels as one parameter, not one per id.
  base::Result<std::vector<LinkStatusRow>> ListLinkStatusAmong(const base::Context& ctx,
                                                               const std::vector<std::string>& ids);
  // The row of the pair whatever the state of its devices; ErrNotFound
  // when there is none.
  base::Result<LinkStatusRow> GetLinkStatus(const base::Context& ctx, std::string_view reporterID,
                                            std::string_view peerID);
  base::Result<void> DeleteLinkStatusForDevice(const base::Context& ctx, std::string_view deviceID);

 protected:
  ~LinkStatusOps() = default;
};

}  // namespace store
