// The console owner adopts a terminal-gateway host's hand-installed
// pieces, re-adopts them after a drift, or releases them; each is one
// compare-and-set write of the device's adoption row on the generation and
// wish the page showed, and the host learns of it at its next poll. The
// tick's sweep releases the adoptions of devices no longer live, and the
// host's exchange records, once per time, that it removed the legacy
// pieces.
#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/coordsvc/hosts/termhost_gates.h"
#include "internal/coordsvc/hosts/termhost_ident.h"
#include "internal/store/store.h"

namespace coordsvc {

// Changes a terminal-gateway device's adoption row on the owner's request, and lets a background
// sweep and the host's own report update it. Adopt and re-adopt share one path: check the host's
// facts, demand consent when legacy removal is pending, then write against the generation and wish
// the page held. Release makes the same kind of guarded write back to "none". Nothing here
// contacts the host; the row is the only channel, and the plan built from it carries the change.
// Owner actions are audited whether they succeed or fail once the service is known to be writable.
base::Result<store::TermgwHostAdopt> DevTerm::termgwAdoptRow(const base::Context& ctx, std::string_view deviceID) {
  auto row = s_.store().GetTermgwHostAdopt(ctx, deviceID);
  if (row) return std::move(*row);
  if (IsNotFound(row.error())) return base::Fail(ErrTermgwNoFactsReported);
  return base::Fail(internalErr("read termgw host adopt failed", row.error()));
}

// Turns a failed adoption write into the error the owner sees. Conflict and missing row are
// settled first. For another failure with a host key, the store is asked who holds that key, and a
// different device means the host is already claimed. If that lookup fails or finds the same
// device, the original store error is reported as internal.
base::Error DevTerm::termgwAdoptStoreErr(const base::Context& ctx, std::string_view deviceID,
                                         std::string_view hostKey, const base::Error& storeErr) {
  if (IsVersionConflict(storeErr)) return ErrTermgwAdoptStale();
  if (IsNotFound(storeErr)) return ErrTermgwNoFactsReported;
  if (!hostKey.empty()) {
    auto bound = s_.store().GetTermgwHostAdoptByHost(ctx, hostKey);
    if (bound && bound->DeviceID != deviceID) return ErrTermgwHostClaimed;
  }
  return internalErr("set termgw host adopt failed", storeErr);
}

base::Result<RelayHostDevice> DevTerm::relayHostLiveDevice(const base::Context& ctx, std::string_view deviceID) {
  storeRelayHostDeviceReader r(s_.store());
  return relayHostLiveDeviceIn(ctx, r, deviceID);
}

base::Result<void> DevTerm::AdoptTermgwHost(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view deviceID, const TermgwAdoptConfirm& c) {
  return termgwAdoptWrite(ctx, who, deviceID, c, false);
}

base::Result<void> DevTerm::ReadoptTermgwHost(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view deviceID, const TermgwAdoptConfirm& c) {
  return termgwAdoptWrite(ctx, who, deviceID, c, true);
}

// The readopt flag changes only what termgwAdoptCheck tests and which audit action is recorded;
// the row write is the same for both. The read-only refusal on the next line returns before the
// audit, so it leaves no entry.
base::Result<void> DevTerm::termgwAdoptWrite(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID, const TermgwAdoptConfirm& c, bool readopt) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  std::string target(deviceID);
  // The work runs in a lambda so that each early return still reaches the audit call below. target
  // grows as facts become known: "dev1" on a failed check, "dev1:hostA" on a failed write,
  // "dev1:hostA:4:legacy_cleanup" after a write that consented to the cleanup.
  auto res = [&]() -> base::Result<void> {
    TRY_ASSIGN(g, termgwAdoptCheck(ctx, termHostReadsOf(s_, s_.store()), who, deviceID, readopt, &c));
    const protocol::TermgwTtydFacts& facts = g.Facts;
    const bool legacy = facts.Legacy.State == "pending";
    if (legacy && !c.IrreversibleOK) return base::Fail(ErrTermgwLegacyAckRequired);

    target += ":" + facts.HostID;
    // The expected generation and wish are the ones posted from the page, not freshly read ones,
    // so a change made since the page was drawn ends as a stale-page error. Raising the generation
    // puts the row ahead of the host's reported progress, which is why the console shows the
    // adoption as under way again after a re-adopt.
    const store::TermgwHostAdoptDesired d{.ExpectAdoptGen = c.AdoptGen,
                                          .ExpectDesired = c.Desired,
                                          .Desired = "adopt",
                                          .BumpAdoptGen = true,
                                          .HostID = facts.HostID,
                                          .ConfirmedBy = actor,
                                          .Confirm = true};
    auto gen = s_.store().SetTermgwHostAdoptDesired(ctx, deviceID, d, s_.now());
    if (!gen) return base::Fail(termgwAdoptStoreErr(ctx, deviceID, facts.HostID, gen.error()));
    target += ":" + std::to_string(*gen);
    if (legacy) target += ":legacy_cleanup";
    return {};
  }();
  AuditAdminAction(actor, readopt ? "termgw.host_readopt" : "termgw.host_adopt", target, res);
  return res;
}

base::Result<void> DevTerm::ReleaseTermgwHost(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view deviceID, std::int64_t adoptGen) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  std::string target(deviceID);
  auto res = [&]() -> base::Result<void> {
    if (!who.IsOwner) return base::Fail(ErrTermgwAdoptOwnerOnly);
    TRY_ASSIGN(row, termgwAdoptRow(ctx, deviceID));
    // With the row at generation 3 and "adopt", a page that showed 3 releases it. A page that
    // showed 2 is stale, and so is one that showed 3 when the row is already back to "none".
    if (adoptGen == row.AdoptGen && row.Desired == "adopt") {
      target += ":" + row.HostID + ":" + std::to_string(row.AdoptGen);
      const store::TermgwHostAdoptDesired d{
          .ExpectAdoptGen = row.AdoptGen, .ExpectDesired = "adopt", .Desired = "none"};
      if (auto w = s_.store().SetTermgwHostAdoptDesired(ctx, deviceID, d, s_.now()); !w) {
        // The empty host key skips the claimed-by-another-device lookup, because a release binds
        // no host.
        return base::Fail(termgwAdoptStoreErr(ctx, deviceID, "", w.error()));
      }
      return {};
    }
    // A matching generation of 0 means the host was never adopted, which deserves its own message
    // rather than a request to refresh.
    if (adoptGen == row.AdoptGen && row.AdoptGen <= 0) return base::Fail(ErrTermgwAdoptNotAdopted);
    return base::Fail(ErrTermgwAdoptStale());
  }();
  AuditAdminAction(actor, "termgw.host_release", target, res);
  return res;
}

// One bad row does not stop the sweep: its error is kept, the rest are still handled, and all
// errors are returned joined. Only a failed listing ends it early.
base::Result<void> DevTerm::sweepTermgwHostAdopts(const base::Context& ctx) {
  std::lock_guard lock(sweepMu_);
  const AuditFunc audit = sweepAudit();
  auto rows = s_.store().ListTermgwHostAdopts(ctx);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sweep termgw host adopts"));
  std::vector<base::Error> errs;
  for (const auto& row : *rows) {
    if (row.Desired != "adopt") continue;
    const std::string context = fmt::format("sweep termgw host adopt {}", row.DeviceID);
    auto live = relayHostLiveDevice(ctx, row.DeviceID);
    // A failed liveness read is not taken as a dead device, so the adoption stays until a later
    // sweep can tell.
    if (!live) {
      errs.push_back(base::Wrap(live.error(), context));
      continue;
    }
    if (live->Ok) continue;
    const store::TermgwHostAdoptDesired d{.ExpectAdoptGen = row.AdoptGen, .ExpectDesired = "adopt", .Desired = "none"};
    auto w = s_.store().SetTermgwHostAdoptDesired(ctx, row.DeviceID, d, s_.now());
    // The row changed or vanished after it was listed, so someone else's write wins. This is
    // neither audited nor counted as an error.
    if (!w && (IsVersionConflict(w.error()) || IsNotFound(w.error()))) continue;
    audit("system", "termgw.host_release", row.DeviceID + ":" + row.HostID + ":device_gone",
          w ? std::nullopt : std::optional<base::Error>(w.error()));
    if (!w) errs.push_back(base::Wrap(w.error(), context));
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

base::Result<void> DevTerm::ttydLegacyAudit(const base::Context& ctx, std::string_view deviceID,
                                            const std::optional<protocol::TermgwTtydFacts>& ttyd) {
  // Only a finished cleanup that carries its time is recorded, since the time is both what the
  // store marks and the end of the audit target.
  if (!ttydReportRow(ttyd) || ttyd->Legacy.State != "done" || !ttyd->Legacy.At) return {};
  const base::Time at = *ttyd->Legacy.At;
  auto changed = s_.store().MarkTermgwHostLegacyCleaned(ctx, deviceID, at);
  if (!changed) return base::Fail(internalErr("record termgw host legacy cleanup failed", changed.error()));
  // The host may repeat the same report on later exchanges; auditing only when the store says the
  // row changed keeps the entry from being repeated.
  if (*changed) {
    AuditAdminAction("host:" + std::string(deviceID), "termgw.host_legacy_cleanup",
                     std::string(deviceID) + ":" + ttyd->HostID + ":" + at.FormatRFC3339(), std::nullopt);
  }
  return {};
}

}  // namespace coordsvc
