// Access lists of terminal gateway hosts: the rows per host built from
// the bound devices and the accounts that may reach them.
#include "internal/coordsvc/fleet/terminal_acl.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/coordsvc/fleet/termgw_client.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/crypto/sha256.h"
#include "internal/rbac/rbac.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"
#include "internal/termproto/termproto.h"

namespace coordsvc {

namespace {

// Nested wraps read from the outside in, as in: build acl for "h1": shares for grantee "g1":
// followed by the store's text. The original error stays reachable as the cause.
base::Error wrapf(std::string text, const base::Error& cause) {
  return base::Error::WithCause(std::move(text) + ": " + cause.Text(), cause);
}

// Whether the loop serves the host: an https public entry or a relay entry.
bool eligible(const webterm::HostSet& set, std::string_view hostID, const webterm::Host& h) {
  // The public entry is tested first; a host without an https one still qualifies when its relay
  // entry map exists and is not empty.
  if (termproto::IsHTTPSEdgeEntry(h.PublicEntry)) return true;
  auto it = set.Entries.find(hostID);
  return it != set.Entries.end() && !it->second.empty();
}

}  // namespace

ACLSnapshot BuildACLSnapshot(std::string_view hostID, const std::vector<HostBinding>& rows, base::Time issuedAt) {
  // The version is the issue time in nanoseconds, so a snapshot issued later carries a higher
  // version even when its rows are the same.
  ACLSnapshot s{.Version = static_cast<std::uint64_t>(issuedAt.UnixNano()),
                .HostID = std::string(hostID),
                .IssuedAt = issuedAt};
  s.Devices.reserve(rows.size());
  for (const auto& r : rows) s.Devices.push_back({r.DeviceID, r.AccountID, r.VirtualIP});
  return s;
}

// Leaving the version and issue time out is what lets aclPushRound recognise an unchanged list.
// Row order does count, so lists to be compared must be sorted the same way, as buildACLFor does.
std::string ContentKey(const ACLSnapshot& s) {
  std::string bytes = s.HostID;
  for (const auto& d : s.Devices) {
    bytes.reserve(bytes.size() + 3 + d.DeviceID.size() + d.AccountID.size() + d.VirtualIP.size());
    bytes.push_back('\0');
    bytes += d.DeviceID;
    bytes.push_back('\0');
    bytes += d.AccountID;
    bytes.push_back('\0');
    bytes += d.VirtualIP;
  }
  return crypto::SHA256Hex(bytes);
}

bool SharedTerminalCapGranted(const std::vector<store::CrossAccountShareRow>& shares, std::string_view deviceID,
                              std::string_view ownerID, std::string_view viewerID) {
  return sharecaps::EffectiveShareCaps(ShareGrants(shares), deviceID, ownerID, viewerID).Has(sharecaps::CapTerminal);
}

// A missing account is an answer (false), while any other store failure is an error, so callers
// can tell "may not" from "could not find out".
base::Result<bool> mayUseTerminals(Services& s, const base::Context& ctx, std::string_view accountID) {
  auto account = s.store().GetAccountByID(ctx, accountID);
  if (!account) {
    if (base::Is(account.error(), store::ErrNotFound)) return false;
    return base::Fail(account.error());
  }
  // The owner test is optional and comes first; when it matches, capabilities are not read at all.
  if (const auto& isOwner = s.deps().IsOwnerEmail; isOwner && isOwner((*account)->Email)) return true;
  TRY_ASSIGN(caps, s.store().ListCapabilities(ctx, accountID));
  // IsOwner is false because an owner has already returned above, so the stored capabilities alone
  // decide.
  const rbac::Subject who{.AccountID = std::string(accountID), .IsOwner = false, .Caps = rbac::NewCapSetFromMap(caps)};
  return rbac::HasCap(who, "terminal.use@self") || rbac::HasCap(who, "terminal.use@all");
}

// This only compares and records nothing. A push that fails after it therefore leaves the list
// counted as changed, and the next pass tries again.
bool aclPushState::changed(std::string_view hostID, std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = last_.find(hostID);
  return it == last_.end() || it->second != key;
}

void aclPushState::markDelivered(std::string_view hostID, std::string_view key) {
  std::lock_guard lk(mu_);
  last_.insert_or_assign(std::string(hostID), std::string(key));
}

// The result is never null: a missing registry or an empty snapshot pointer becomes a set without
// hosts, so callers dereference it unchecked and simply find nothing to do.
std::shared_ptr<const webterm::HostSet> hostSet(Services& s, const base::Context& ctx) {
  std::shared_ptr<const webterm::HostSet> set;
  if (auto& reg = s.deps().TerminalRegistry) set = reg->Snapshot(ctx);
  if (!set) set = std::make_shared<const webterm::HostSet>();
  return set;
}

base::Result<std::vector<HostBinding>> granteeACLRows(Services& s, const base::Context& ctx, std::string_view hostID) {
  TRY_ASSIGN(bindings, s.store().ListGranteeBindingsForHost(ctx, hostID));
  // Caches each viewer's shares for the length of this call, so a viewer bound to several devices
  // costs one read.
  std::map<std::string, std::vector<store::CrossAccountShareRow>, std::less<>> sharesOf;
  std::vector<HostBinding> out;
  for (const auto& b : bindings) {
    auto it = sharesOf.find(b.ViewerAccountID);
    if (it == sharesOf.end()) {
      auto shares = s.store().ListActiveSharesForGrantee(ctx, b.ViewerAccountID);
      if (!shares) {
        // One failed read fails the whole list. Skipping the viewer instead would yield a shorter
        // list that looks valid and takes that viewer's access away on the host.
        return base::Fail(wrapf(fmt::format("shares for grantee {}", base::Quote(b.ViewerAccountID)), shares.error()));
      }
      it = sharesOf.emplace(b.ViewerAccountID, std::move(*shares)).first;
    }
    if (SharedTerminalCapGranted(it->second, b.DeviceID, b.DeviceAccountID, b.ViewerAccountID)) {
      // The row names the viewer's account, not the device owner's. The owner's own row comes from
      // ListDevicesBoundToHost in buildACLFor.
      out.push_back({b.DeviceID, b.ViewerAccountID, b.VirtualIP});
    }
  }
  return out;
}

base::Result<ACLSnapshot> buildACLFor(Services& s, const base::Context& ctx, std::string_view hostID) {
  auto buildErr = [&](const base::Error& e) {
    return base::Fail(wrapf(fmt::format("build acl for {}", base::Quote(hostID)), e));
  };
  auto owners = s.store().ListDevicesBoundToHost(ctx, hostID);
  if (!owners) return buildErr(owners.error());
  auto grantees = granteeACLRows(s, ctx, hostID);
  if (!grantees) return buildErr(grantees.error());
  std::vector<HostBinding> rows;
  rows.reserve(owners->size() + grantees->size());
  for (auto& o : *owners) rows.push_back({std::move(o.DeviceID), std::move(o.AccountID), std::move(o.VirtualIP)});
  for (auto& g : *grantees) rows.push_back(std::move(g));
  // A binding outlives the right to use terminals: an account that lost
  // it is told to no host, each account asked once per list.
  std::map<std::string, bool, std::less<>> mayUse;
  for (const auto& r : rows) {
    if (mayUse.contains(r.AccountID)) continue;
    auto may = mayUseTerminals(s, ctx, r.AccountID);
    if (!may) return buildErr(wrapf(fmt::format("terminal rights of {}", base::Quote(r.AccountID)), may.error()));
    mayUse.emplace(r.AccountID, *may);
  }
  // The loop above entered every row's account into mayUse or returned, so find cannot miss here.
  std::erase_if(rows, [&](const HostBinding& r) { return !mayUse.find(r.AccountID)->second; });
  // Sorting keeps the order in which the store returns rows out of the content key. Rows (d1, o),
  // (d3, o), (d1, g1) become (d1, g1), (d1, o), (d3, o).
  std::stable_sort(rows.begin(), rows.end(), [](const HostBinding& a, const HostBinding& b) {
    return std::tie(a.DeviceID, a.AccountID) < std::tie(b.DeviceID, b.AccountID);
  });
  return BuildACLSnapshot(hostID, rows, s.now());
}

base::Result<void> pushACLTo(Services& s, const base::Context& ctx, std::string_view hostID,
                             const std::shared_ptr<const token::Issuer>& issuer, const webterm::Host& host,
                             const ACLSnapshot& snap) {
  if (!issuer) return base::Fail(fmt::format("acl push host={}: no issuer", base::Quote(hostID)));
  termgwclient::Target t{
      .HostID = std::string(hostID), .BaseURL = host.URL, .Bearer = termgwclient::IssuerBearer(issuer)};
  // okAck makes the host's confirmation part of success: a 200 whose body refuses the list is an
  // error, so it is not recorded as delivered.
  auto pushed = s.deps().TermgwClient->post(ctx, t, termgwclient::kPathACL, snap, termgwclient::okAck);
  if (!pushed) return base::Fail(wrapf(fmt::format("acl push host={}", base::Quote(hostID)), pushed.error()));
  return {};
}

void aclPushRound(Services& s, const base::Context& ctx, aclPushState& state, bool forced) {
  const auto set = hostSet(s, ctx);
  for (const auto& [id, host] : set->Hosts) {
    // Checked between hosts so that a cancelled loop does not work through the remaining ones.
    if (ctx.Done()) return;
    if (!eligible(*set, id, host)) continue;
    auto issuer = set->Issuers.find(id);
    // Hosts without an issuer are passed over silently here, since a log line would recur on every
    // pass; PushACL reports the same case as an error.
    if (issuer == set->Issuers.end() || !issuer->second) continue;
    auto snap = buildACLFor(s, ctx, id);
    if (!snap) {
      base::Logf("coordsvc: acl push host={}: {}", base::Quote(id), snap.error().Text());
      continue;
    }
    const std::string key = ContentKey(*snap);
    // Taken before the push, because it decides two things: whether a changed-only pass sends, and
    // whether a delivery is logged. Forced re-sends of an unchanged list thus stay out of the log.
    const bool moved = state.changed(id, key);
    if (!forced && !moved) continue;
    if (auto pushed = pushACLTo(s, ctx, id, issuer->second, host, *snap); !pushed) {
      base::Logf("coordsvc: acl push host={} failed: {}", base::Quote(id), pushed.error().Text());
      continue;
    }
    if (moved) {
      base::Logf("coordsvc: acl pushed host={} version={} devices={}", base::Quote(id), snap->Version,
                 snap->Devices.size());
    }
    // Reached only after the host confirmed the list. Recording it earlier would stop changed-only
    // passes from retrying a failed push.
    state.markDelivered(id, key);
  }
}

base::Result<void> PushACL(Services& s, const base::Context& ctx, std::string_view hostID) {
  TRY(s.requireWritable());
  const auto set = hostSet(s, ctx);
  auto host = set->Hosts.find(hostID);
  if (host == set->Hosts.end()) return base::Fail(ErrTermgwHostNotRegistered);
  TRY_ASSIGN(snap, buildACLFor(s, ctx, hostID));
  std::shared_ptr<const token::Issuer> issuer;
  if (auto it = set->Issuers.find(hostID); it != set->Issuers.end()) issuer = it->second;
  // The loop's aclPushState is not involved, so the loop may send the same list once more on its
  // next changed-only pass.
  return pushACLTo(s, ctx, hostID, issuer, host->second, snap);
}

void RunACLPushLoop(Services& s, const base::Context& ctx, base::Duration changedEvery,
                    base::Duration forcedEvery) {
  if (!s.writable()) {
    base::Log("coordsvc: acl push loop not started (coord is read-only)");
    return;
  }
  using Clock = base::Context::Clock;
  aclPushState state;
  // Both deadlines are set before the first pass, so the time that pass takes counts towards the
  // first period.
  auto nextChanged = Clock::now() + changedEvery;
  auto nextForced = Clock::now() + forcedEvery;
  aclPushRound(s, ctx, state, true);
  // Ticks that fall due while a pass runs are dropped, as a ticker does.
  auto advance = [](Clock::time_point& next, base::Duration period, Clock::time_point now) {
    while (next <= now) next += period;
  };
  while (true) {
    if (!ctx.Sleep(std::min(nextChanged, nextForced) - Clock::now())) return;
    // One reading serves both tests, so the two deadlines are judged against the same instant.
    const auto now = Clock::now();
    const bool forcedDue = now >= nextForced;
    const bool changedDue = now >= nextChanged;
    // The next deadline always lands after now. With a period of 10 s, a deadline at 100 s and now
    // at 125 s, it moves to 130 s and one pass runs for the ticks at 100, 110 and 120. Both
    // periods must be positive, or the advance would never end.
    if (forcedDue) advance(nextForced, forcedEvery, now);
    if (changedDue) advance(nextChanged, changedEvery, now);
    // When both are due the forced pass goes first. The changed-only pass then sends only to hosts
    // whose push has just failed or whose list has moved in between.
    if (forcedDue) aclPushRound(s, ctx, state, true);
    if (changedDue) aclPushRound(s, ctx, state, false);
  }
}

}  // namespace coordsvc
