// Managed relay hosts: per owner device the owner's wish with its
// generation, the confirmation, the host's last report, the budget of join
// tokens handed to the host per generation, the bound relay
// (devterm_relays.h), and the columns of in-place adoption of a relay that
// was deployed by hand and of the verified apply onto a confirmed target.
//
// The store decides nothing about ownership or what the states mean; it
// applies compare-and-set guards: a write that matched nothing re-reads the
// row to tell ErrNotFound from ErrVersionConflict, and generations never go
// down. Reports rewrite the row only when a reported value changed or once
// per throttle, and touch the report columns only. Times are stored fixed
// width (termgwFixed).
//
// A standby copy may lag behind the schema: without the apply target rows
// read with "{}", without the adoption columns as never adopted, without
// the table as no host at all. Each column fall-back logs at most once a
// minute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/frame.h"
#include "internal/store/termgw_host_adopt.h"

namespace store {

struct DevTermRelayHost {
  std::string DeviceID;
  std::string RelayID;  // "" = unbound
  std::string Desired;  // "on" or "off"
  std::int64_t Generation = 0;
  bool MakeDefault = false;
  std::optional<base::Time> ConfirmedAt;
  std::string ConfirmedBy;
  std::optional<base::Time> FrontDoorConfirmedAt;
  std::string Phase;
  std::string Reason;
  std::string FactsJSON;
  std::string ReportRemote;
  std::optional<base::Time> ReportedAt;
  std::int64_t TokenGen = 0;
  std::int64_t TokenCount = 0;
  std::optional<base::Time> TokenIssuedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string AdoptState;  // "", "adopted", "releasing", "released"
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
  std::int64_t AppliedGen = 0;
  std::optional<base::Time> ApplyClickedAt;
  std::string FrontDoorMode;           // "" or "external"
  std::string ApplyTargetJSON = "{}";  // "{}" = no click in flight
};

struct DevTermRelayHostReportRow {
  std::string Phase;
  std::string Reason;
  std::string FactsJSON;
  std::string Remote;
  // The terminal-gateway part of the same report, when the host sent one.
  std::optional<TermgwHostAdoptReportRow> Ttyd;
};

struct DevTermRelayHostDesired {
  std::int64_t ExpectGeneration = 0;
  std::string ExpectDesired;
  std::string Desired;
  bool BumpGeneration = false;
  bool MakeDefault = false;  // written only with Confirm
  std::string ConfirmedBy;
  bool Confirm = false;
  bool FrontDoorConfirm = false;
};

struct DevTermRelayHostAdopt {
  std::int64_t ExpectGeneration = 0;
  std::string ExpectDesired;
  std::int64_t ExpectAdoptGen = 0;
  std::string RelayID;
  bool MakeDefault = false;
  std::string ConfirmedBy;
};

struct DevTermRelayHostAdoptMove {
  std::int64_t ExpectAdoptGen = 0;
  std::string ExpectState;
  std::string State;
  bool BumpAdoptGen = false;
  bool Unbind = false;
};

struct DevTermRelayHostApply {
  std::int64_t ExpectGeneration = 0;
  std::int64_t ExpectAdoptGen = 0;
  std::int64_t ExpectApplyGen = 0;
  std::string TargetJSON;
};

// The column a row is looked up by: a fixed name, never caller text.
enum class RelayHostKey { DeviceID, RelayID };

// The column sets of the schemas a standby copy may still have: all 25
// columns, the 24 before the apply target, the 18 before adoption.
enum class RelayHostCols { Current, Pre081, Pre080 };

// The set to read with after err, and whether to retry with it.
std::pair<RelayHostCols, bool> relayHostShapeFallback(RelayHostCols set, const base::Error& err);
// A "no such column" error naming one of the adoption columns.
bool isNoSuchAdoptColumn(const base::Error& err);
// The row on db (inside or outside a transaction); ErrNotFound without one
// or without the table.
base::Result<DevTermRelayHost> getDevTermRelayHostOn(const base::Context& ctx, Exec& db, RelayHostKey key,
                                                     std::string_view value);

class DevTermRelayHostOps : protected Family {
 public:
  base::Result<DevTermRelayHost> GetDevTermRelayHost(const base::Context& ctx, std::string_view deviceID);
  // The row bound to the relay; an empty id is ErrNotFound without a query.
  base::Result<DevTermRelayHost> GetDevTermRelayHostByRelay(const base::Context& ctx, std::string_view relayID);
  // By device id; the first unreadable row fails the whole listing.
  base::Result<std::vector<DevTermRelayHost>> ListDevTermRelayHosts(const base::Context& ctx);
  // Records a report (and its terminal-gateway part) in one transaction;
  // the answer is whether either row was written. ErrNotFound (nothing
  // written) when no device row has the id; revoked devices count.
  base::Result<bool> UpsertDevTermRelayHostReport(const base::Context& ctx, std::string_view deviceID,
                                                  const DevTermRelayHostReportRow& report, base::Duration throttle,
                                                  base::Time now);
  // The owner's switch, confirmation and retry; the answer is the row's
  // generation after the write. Never creates a row.
  base::Result<std::int64_t> SetDevTermRelayHostDesired(const base::Context& ctx, std::string_view deviceID,
                                                        const DevTermRelayHostDesired& d, base::Time now);
  // Hands the host's pending relay this one join token, at most budget per
  // generation (ErrBudgetExhausted beyond). Every refusal (ErrNotFound when
  // the host is off, at another generation, unbound, the token names
  // another relay, or the relay is not pending) comes before any write.
  base::Result<void> IssueDevTermRelayHostToken(const base::Context& ctx, std::string_view deviceID,
                                                std::int64_t generation, const DevTermRelayJoinToken& token,
                                                std::int64_t budget, base::Time now);
  // Inserts the relay pending, without a token, and binds the unbound host
  // row to it; ErrDuplicate for a bound row.
  base::Result<void> CreatePendingDevTermRelay(const base::Context& ctx, const DevTermRelay& relay,
                                               std::string_view deviceID, base::Time now);

  // In-place adoption of the active relay: binds it, switches the host on
  // (generation + 1), confirms and marks the row adopted with an external
  // front door. The row must be as the caller saw it, unbound and neither
  // adopted nor releasing (else ErrVersionConflict, also for a relay that
  // is missing or not active); ErrDuplicate when another row holds the
  // relay. The answer is the new adopt_gen.
  base::Result<std::int64_t> AdoptDevTermRelayHost(const base::Context& ctx, std::string_view deviceID,
                                                   const DevTermRelayHostAdopt& a, base::Time now);
  // Moves adopt_state (optionally unbinding and switching off) and cancels
  // a pending click; the answer is the new adopt_gen.
  base::Result<std::int64_t> SetDevTermRelayHostAdopt(const base::Context& ctx, std::string_view deviceID,
                                                      const DevTermRelayHostAdoptMove& m, base::Time now);
  // The apply click on an adopted row; the answer is the new apply_gen.
  base::Result<std::int64_t> SetDevTermRelayHostApply(const base::Context& ctx, std::string_view deviceID,
                                                      const DevTermRelayHostApply& a, base::Time now);
  // Records applied generation n while the adoption holds, some click
  // happened and n covers the latest one; true when the row changed.
  base::Result<bool> MarkDevTermRelayHostApplied(const base::Context& ctx, std::string_view deviceID,
                                                 std::int64_t expectAdoptGen, std::int64_t applied, base::Time now);

 protected:
  ~DevTermRelayHostOps() = default;
};

}  // namespace store
