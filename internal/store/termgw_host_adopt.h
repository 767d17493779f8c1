// Adoption of terminal gateway hosts that owners deployed by hand on their
// devices: per device the owner's wish with its generation, the binding to
// a terminal gateway host id, the apply click, the host's last report on
// this route, the confirmation and the legacy clean-up mark.
//
// A row is created by the device's first report; reports rewrite it only
// when a reported value changed or once per throttle, and touch the report
// columns only. The owner's moves and the apply click are compare-and-set
// writes on the generations: a write that matched nothing re-reads the row
// to tell ErrNotFound from ErrVersionConflict. Generations never go down.
// Times are stored fixed width (termgwFixed). On a standby copy without the
// table the lookups answer ErrNotFound and the listing is empty.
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

struct TermgwHostAdopt {
  std::string DeviceID;
  std::string HostID;  // "" = unbound
  std::string Desired;  // "none" or "adopt"
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
  std::optional<base::Time> ApplyClickedAt;
  std::string ApplyTargetJSON;  // "{}" = no click in flight
  std::int64_t AppliedGen = 0;
  std::string Phase;
  std::string Reason;
  std::string FactsJSON;
  std::optional<base::Time> ReportedAt;
  std::optional<base::Time> ConfirmedAt;
  std::string ConfirmedBy;
  std::optional<base::Time> LegacyCleanedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// The terminal-gateway part of a host report.
struct TermgwHostAdoptReportRow {
  std::int64_t AppliedGen = 0;
  std::string Phase;
  std::string Reason;
  std::string FactsJSON;
};

struct TermgwHostAdoptDesired {
  std::int64_t ExpectAdoptGen = 0;
  std::string ExpectDesired;
  std::string Desired;
  bool BumpAdoptGen = false;
  std::string HostID;  // "" unbinds
  std::string ConfirmedBy;
  bool Confirm = false;
};

struct TermgwHostAdoptApply {
  std::int64_t ExpectAdoptGen = 0;
  std::int64_t ExpectApplyGen = 0;
  std::string TargetJSON;
};

// The column a row is looked up by: a fixed name, never caller text.
enum class TermgwHostAdoptKey { DeviceID, HostID };

// The row on db (inside or outside a transaction); ErrNotFound without one
// or without the table.
base::Result<TermgwHostAdopt> getTermgwHostAdoptOn(Exec& db, TermgwHostAdoptKey key, std::string_view value);
// The report upsert inside the caller's transaction: inserts the row, or
// rewrites its report columns when a value differs, when it never recorded
// a report or when the last one is at least one throttle old. The answer is
// whether it wrote.
base::Result<bool> upsertTermgwHostAdoptReportTx(Exec& tx, std::string_view deviceID, base::Duration throttle,
                                                 base::Time now, const TermgwHostAdoptReportRow& row);

class TermgwHostAdoptOps : protected Family {
 public:
  base::Result<TermgwHostAdopt> GetTermgwHostAdopt(const base::Context& ctx, std::string_view deviceID);
  // The row that bound the host id; an empty id is ErrNotFound without a
  // query, so unbound rows are never found.
  base::Result<TermgwHostAdopt> GetTermgwHostAdoptByHost(const base::Context& ctx, std::string_view hostID);
  // By device id; the first unreadable row fails the whole listing.
  base::Result<std::vector<TermgwHostAdopt>> ListTermgwHostAdopts(const base::Context& ctx);
  // ErrNotFound (nothing written) when no device row has the id; revoked
  // devices count.
  base::Result<bool> UpsertTermgwHostAdoptReport(const base::Context& ctx, std::string_view deviceID,
                                                 const TermgwHostAdoptReportRow& row, base::Duration throttle,
                                                 base::Time now);
  // Moves desired, writes the host id (NULL when empty) and cancels a
  // pending click; the answer is the new adopt_gen. A host id another row
  // bound fails with the wrapped UNIQUE error. Never creates a row.
  base::Result<std::int64_t> SetTermgwHostAdoptDesired(const base::Context& ctx, std::string_view deviceID,
                                                       const TermgwHostAdoptDesired& d, base::Time now);
  // The apply click on an adopted row; the answer is the new apply_gen.
  base::Result<std::int64_t> SetTermgwHostAdoptApply(const base::Context& ctx, std::string_view deviceID,
                                                     const TermgwHostAdoptApply& a, base::Time now);
  // Records the clean-up time; true when it differs from the recorded one
  // (the caller audits only then). A device without a row answers false.
  base::Result<bool> MarkTermgwHostLegacyCleaned(const base::Context& ctx, std::string_view deviceID,
                                                 base::Time cleanedAt);

 protected:
  ~TermgwHostAdoptOps() = default;
};

}  // namespace store
