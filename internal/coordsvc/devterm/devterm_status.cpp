// Ingesting the agent's device-terminal status.
#include "internal/coordsvc/devterm/devterm_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/base/json.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_ids.h"
#include "internal/coordsvc/devterm/devterm_routes.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/crypto/sha256.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// Takes in one report from a device and acts on what differs from the report before it.
// IngestStatus reads the old row, saves the new one, then audits guest windows that ended, renews
// relay leases, records the relays of owner windows and re-plans the device if its support
// changed. Errors in these later steps are collected and returned together, and the saved row
// stays. The last known guest windows of each device sit in guestSess_ under guestSessMu_; the old
// row stands in while a device has no entry there.
constexpr auto kLeaseRenewBelow = std::chrono::hours(1);
// The new end counts from now, not from the old end. After a renewal more than an hour passes
// before the lease is due again, so frequent reports do not each write it.
constexpr auto kLeaseRenewTo = std::chrono::hours(2);
constexpr std::int64_t kSlots = 5;

// A viewer, share or session id as an audit target field.
std::string_view idField(std::string_view id) {
  // The audit target joins its fields with colons, so an id such as "a:b" would shift the fields
  // after it.
  return id.empty() || id.find(':') != std::string_view::npos ? "-" : id;
}

// A window the relay of which can be recorded: in use through a relay with
// the relay-id form, with a session id of its form.
bool recordable(const protocol::DevTermSession& s) {
  // The list must be present and not empty before front() is read. Just the first relay is judged
  // here, while usesRelay accepts a match at any position.
  return s.Attached > 0 && validDevTermSessionID(s.SID) && s.Relays && !s.Relays->empty() &&
         validDevTermRelayID(s.Relays->front());
}

bool usesRelay(const protocol::DevTermSession& s, std::string_view relayID) {
  return s.Relays && std::find(s.Relays->begin(), s.Relays->end(), relayID) != s.Relays->end();
}

}  // namespace

base::Result<store::DevTermStatusRow> storeDevTermStatusGetter::GetDevTermStatus(const base::Context& ctx,
                                                                                 std::string_view deviceID) {
  return st_.GetDevTermStatus(ctx, deviceID);
}

base::Result<DevTermStatusRead> devTermStatusOf(const base::Context& ctx, devTermStatusGetter& r,
                                                std::string_view deviceID) {
  auto row = r.GetDevTermStatus(ctx, deviceID);
  if (!row) {
    // No row is an ordinary case, a device's first report, so it must not stop the ingestion.
    if (IsNotFound(row.error())) return DevTermStatusRead{};
    return base::Fail(row.error());
  }
  DevTermStatusRead out;
  // Returns a fresh value rather than out, so nothing a failed decode left in out reaches the
  // caller.
  if (!base::json::Decode(row->Body, &out.Status)) return DevTermStatusRead{};
  out.Found = true;
  return out;
}

bool devTermGuestSessionsKnown(const protocol::DevTermStatus& status) {
  return status.Helper == "running" && !status.LocalHardening.empty();
}

std::vector<protocol::DevTermSession> devTermGuestSessionsOf(const protocol::DevTermStatus& status) {
  std::vector<protocol::DevTermSession> out;
  for (const auto& s : status.Sessions) {
    // The limit counts guest windows kept, so owner windows earlier in the list use up none of the
    // 20.
    if (out.size() == kDevTermGuestSessionsKept) break;
    if (s.Role == DevTermRoleGrantee) out.push_back(s);
  }
  return out;
}

void auditGuestSessionEnds(std::string_view deviceID, const std::vector<protocol::DevTermSession>& before,
                           const std::vector<protocol::DevTermSession>& now) {
  using key = std::tuple<std::string_view, std::string_view, std::string_view, std::int64_t>;
  // The keys are views into the strings of now and copy nothing. User is not part of the key, so a
  // window whose user changed has not ended.
  std::set<key> present;
  for (const auto& s : now) {
    if (s.Role == DevTermRoleGrantee) present.emplace(s.Viewer, s.Share, s.SID, s.Slot);
  }
  std::size_t ended = 0;
  for (const auto& s : before) {
    if (s.Role != DevTermRoleGrantee || present.contains(key{s.Viewer, s.Share, s.SID, s.Slot})) continue;
    // Counts ended windows, not windows looked at: the 20th is still written and the 21st stops
    // the loop.
    if (++ended > kDevTermGuestSessionsKept) break;
    AuditAdminAction("system", "devterm.session_end_shared",
                     fmt::format("{}:{}:{}:{}:{}:{}", deviceID, idField(s.Viewer), idField(s.Share), s.Slot,
                                 idField(s.SID), validDevTermUser(s.User) ? std::string_view(s.User) : "-"),
                     std::nullopt);
  }
}

void DevTerm::noteGuestSessions(std::string_view deviceID, bool prevFound, const protocol::DevTermStatus& prev,
                                const protocol::DevTermStatus& next) {
  // Such a report may list no windows without any having ended. Leaving the cache alone lets the
  // next usable report compare against the last known list.
  if (!devTermGuestSessionsKnown(next)) return;
  auto windows = devTermGuestSessionsOf(next);
  // Held across both the comparison and the update, so two reports at once cannot audit the same
  // end twice.
  std::lock_guard lock(guestSessMu_);
  auto it = guestSess_.find(deviceID);
  if (it != guestSess_.end()) {
    // Compares with the whole report, not the shortened list: a guest window that moved from 20th
    // to 21st place is still open.
    if (!it->second.empty()) auditGuestSessionEnds(deviceID, it->second, next.Sessions);
    it->second = std::move(windows);
    return;
  }
  // First usable report for this device since the service began: the stored report serves as the
  // list before, if it was usable itself.
  if (prevFound && devTermGuestSessionsKnown(prev)) {
    auto before = devTermGuestSessionsOf(prev);
    if (!before.empty()) auditGuestSessionEnds(deviceID, before, next.Sessions);
  }
  // An empty list is stored too, so later reports use the cache and not the stored row.
  guestSess_.emplace(std::string(deviceID), std::move(windows));
}

std::vector<base::Error> DevTerm::recordSlotRelays(const base::Context& ctx, std::string_view deviceID,
                                                   base::Time now, const protocol::DevTermStatus& status) {
  // Saves the store reads for reports with nothing to record. The viewer is not compared yet,
  // since the owner is known only once the device is read.
  const bool any = std::any_of(status.Sessions.begin(), status.Sessions.end(), [](const auto& s) {
    return s.Role == DevTermRoleOwner && s.Share.empty() && recordable(s);
  });
  if (!any) return {};
  auto dev = s_.store().GetDevice(ctx, deviceID);
  if (!dev) {
    if (IsNotFound(dev.error())) return {};
    return {dev.error()};
  }
  const std::string& owner = dev->AccountID;
  std::vector<store::DevTermSlotRelay> candidates;
  // An empty owner ends the loop before slot 1, so a device without an account yields no
  // candidates.
  for (std::int64_t slot = 1; slot <= kSlots && !owner.empty(); ++slot) {
    const auto* s = devTermViewerSession(status, owner, DevTermRoleOwner, "", slot);
    if (!s || !recordable(*s)) continue;
    candidates.push_back({.DeviceID = std::string(deviceID),
                          .ViewerAccountID = owner,
                          .Slot = slot,
                          .SID = s->SID,
                          .RelayID = s->Relays->front(),
                          .SeenAt = now});
  }
  if (candidates.empty()) return {};
  auto rows = s_.store().ListDevTermSlotRelays(ctx, deviceID);
  if (!rows) return {rows.error()};
  std::vector<base::Error> errs;
  std::optional<DevTermRelaySet> known;
  for (const auto& c : candidates) {
    auto rec = std::find_if(rows->begin(), rows->end(), [&](const store::DevTermSlotRelay& r) {
      return r.ViewerAccountID == c.ViewerAccountID && r.Slot == c.Slot;
    });
    // An unchanged window is not written again, so SeenAt keeps the time this session and relay
    // were first recorded together.
    if (rec != rows->end() && rec->SID == c.SID && rec->RelayID == c.RelayID) continue;
    // The registered relays are read at most once, and not at all when every candidate matches its
    // row.
    if (!known) {
      auto relays = s_.store().ListDevTermRelays(ctx);
      if (!relays) {
        errs.push_back(relays.error());
        return errs;
      }
      known.emplace();
      for (const auto& r : *relays) known->insert(r.RelayID);
    }
    // The relay id comes from the agent's report, so one that is not registered is passed over
    // without an error.
    if (!known->contains(c.RelayID)) continue;
    if (auto w = s_.store().UpsertDevTermSlotRelay(ctx, c); !w) errs.push_back(w.error());
  }
  return errs;
}

base::Result<void> DevTerm::IngestStatus(const base::Context& ctx, std::string_view deviceID,
                                         protocol::DevTermStatus status) {
  TRY(s_.requireWritable());
  const base::Time now = s_.now();
  // Cleaning comes before encoding, so the stored body and its hash both cover the cleaned list.
  auto eligible = devtermproto::SanitizeEligibleUsers(status.EligibleUsers);
  status.EligibleUsers = std::move(eligible.Users);
  status.EligibleTruncated = status.EligibleTruncated || eligible.Truncated;
  auto body = base::json::Encode(status);
  if (!body) return base::Fail(internalErr("encode status failed", body.error()));
  const std::string hash = crypto::SHA256Hex(*body);

  storeDevTermStatusGetter getter(s_.store());
  // Must come before PutDevTermStatus; after it, the comparisons below would set the new report
  // against itself.
  auto prev = devTermStatusOf(ctx, getter, deviceID);
  if (!prev) return base::Fail(internalErr("read previous status failed", prev.error()));
  // No earlier report counts as unsupported, so a first supported report re-plans and a first
  // unsupported one does not.
  const bool wasSupported = prev->Found && prev->Status.Supported;
  if (auto put = s_.store().PutDevTermStatus(
          ctx, store::DevTermStatusRow{.DeviceID = std::string(deviceID), .ReportedAt = now, .ContentHash = hash,
                                       .Body = std::move(*body)});
      !put) {
    return base::Fail(internalErr("save status failed", put.error()));
  }

  // Runs after the save, so a report that could not be stored audits nothing and leaves the cache
  // as it was.
  noteGuestSessions(deviceID, prev->Found, prev->Status, status);

  std::vector<base::Error> errs;
  for (const auto& s : status.Sessions) {
    if (s.Attached <= 0 || s.Viewer.empty()) continue;
    auto leases = s_.store().ListDevTermRelayLeases(ctx, deviceID, s.Viewer, now);
    if (!leases) {
      errs.push_back(leases.error());
      continue;
    }
    for (auto& l : *leases) {
      // A lease with exactly one hour left is not renewed; one with 59 minutes left is.
      if (!usesRelay(s, l.RelayID) || l.ExpiresAt >= now.Add(kLeaseRenewBelow)) continue;
      l.ExpiresAt = now.Add(kLeaseRenewTo);
      if (auto w = s_.store().UpsertDevTermRelayLease(ctx, l); !w) errs.push_back(w.error());
    }
  }
  for (auto& e : recordSlotRelays(ctx, deviceID, now, status)) errs.push_back(std::move(e));
  if (status.Supported != wasSupported) {
    for (auto& e : s_.devTermEffects(ctx, EffectsOf(OpDevTermStatus), DevTermTargets{.DeviceIDs = {std::string(deviceID)}})) {
      errs.push_back(std::move(e));
    }
  }
  if (auto side = sideEffects("devterm.status", errs)) return base::Fail(std::move(*side));
  return {};
}

}  // namespace coordsvc
