// Building a device's device-terminal plan: whether terminals are on,
// the owner, who may open windows and through which relays.
#include "internal/coordsvc/devterm/devterm_plans.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/devterm/devterm_planreads.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/crypto/sha256.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace json = base::json;

namespace {

// This text is both stored and hashed. Changing a key, the key order or an omission rule changes
// the hash of every plan with viewers, so the next recompute would rewrite those rows and wake
// their accounts.
void writeViewer(json::Writer& j, const DevTermPlanViewer& v) {
  j.Object([&] {
    j.Key("vacct").String(v.Viewer);
    j.Key("role").String(v.Role);
    j.Key("share").String(v.Share);
    if (!v.User.empty()) j.Key("user").String(v.User);
    if (v.Exp != 0) j.Key("exp").Int(v.Exp);
    if (v.Since != 0) j.Key("since").Int(v.Since);
    if (v.Dedicated) j.Key("dedicated").Bool(true);
  });
}

void writeViewers(json::Writer& j, const std::vector<DevTermPlanViewer>& viewers) {
  j.List(viewers, [&](const DevTermPlanViewer& v) { writeViewer(j, v); });
}

void writeRelays(json::Writer& j, const std::vector<std::string>& relayIDs) {
  j.List(relayIDs, [&](const std::string& id) { j.String(id); });
}

// The writer only fails on values a plan never holds (NaN floats, bad raw
// text), so its text is taken as it is.
std::string text(json::Writer& j) {
  auto out = j.Finish();
  return out ? *out : std::string();
}

}  // namespace

// Keys that writeViewer left out keep the field's default, which is how an omitted exp comes back
// as 0 and an omitted dedicated as false.
base::Result<void> readJSON(const json::Obj& o, DevTermPlanViewer* v) {
  TRY(json::GetString(o, "vacct", &v->Viewer));
  TRY(json::GetString(o, "role", &v->Role));
  TRY(json::GetString(o, "share", &v->Share));
  TRY(json::GetString(o, "user", &v->User));
  TRY(json::GetInt64(o, "exp", &v->Exp));
  TRY(json::GetInt64(o, "since", &v->Since));
  TRY(json::GetBool(o, "dedicated", &v->Dedicated));
  return {};
}

// Equal plans hash alike only because computePlan sorts the viewers and relaysFor returns the
// relays in order. recomputePlanFor skips the write, the wakes and the ending of sessions when
// this value matches a readable stored row.
std::string devTermPlan::hash() const {
  json::Writer j;
  j.Object([&] {
    j.Key("enabled").Bool(Enabled);
    j.Key("oacct").String(Oacct);
    j.Key("viewers");
    writeViewers(j, Viewers);
    j.Key("relay_ids");
    writeRelays(j, RelayIDs);
  });
  return crypto::SHA256Hex(text(j));
}

std::string devTermPlanViewersJSON(const std::vector<DevTermPlanViewer>& viewers) {
  json::Writer j;
  writeViewers(j, viewers);
  return text(j);
}

std::string devTermPlanRelaysJSON(const std::vector<std::string>& relayIDs) {
  json::Writer j;
  writeRelays(j, relayIDs);
  return text(j);
}

base::Result<std::vector<DevTermPlanViewer>> DecodeDevTermPlanViewers(std::string_view text) {
  std::vector<DevTermPlanViewer> out;
  auto r = json::DecodeValue(text, [&](const json::Val& v) -> base::Result<void> {
    // Null is refused before the reader sees it, so a null column is an error and cannot pass for
    // an empty list.
    if (v.IsNull()) return base::Fail(std::string("not a JSON array"));
    return json::Read(v, &out);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "devterm plan viewers"));
  return out;
}

base::Result<std::vector<std::string>> DecodeDevTermPlanRelays(std::string_view text) {
  std::vector<std::string> out;
  auto r = json::DecodeValue(text, [&](const json::Val& v) -> base::Result<void> {
    if (v.IsNull()) return base::Fail(std::string("not a JSON array"));
    if (!v.IsArray()) return json::Read(v, &out);  // the reader's own error
    return v.Each([&](std::string_view, const json::Val& e) -> base::Result<void> {
      if (e.IsNull()) return base::Fail(std::string("null member in a JSON array"));
      // The element is appended first and then read in place. If the read fails, the half-filled
      // list is dropped with the error.
      return json::Read(e, &out.emplace_back());
    });
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "devterm plan relay_ids"));
  return out;
}

// Both columns are decoded before the viewers are looked at, so a bad relays text makes the row
// unreadable even when it has no viewers. recomputePlanFor rewrites such a row whatever its hash.
base::Result<DecodedDevTermPlan> DecodeDevTermPlanRow(const store::DevTermPeerPlan& row) {
  DecodedDevTermPlan out{.Enabled = row.Enabled};
  TRY_ASSIGN(viewers, DecodeDevTermPlanViewers(row.Viewers));
  TRY_ASSIGN(relays, DecodeDevTermPlanRelays(row.RelayIDs));
  out.Viewers = std::move(viewers);
  if (!out.Viewers.empty()) out.RelayIDs = std::move(relays);
  return out;
}

std::int64_t devTermGuestExp(std::int64_t nowUnix, bool never, std::int64_t untilUnix) {
  // Integer division rounds now down to a multiple of 450: 1000000000 becomes 999999900, and
  // adding 900 gives 1000000800. The value stays the same until the next multiple, so recomputes
  // within one step do not change the plan's hash through Exp.
  std::int64_t exp = nowUnix / 450 * 450 + 900;
  // The grant's end wins whenever it is earlier, also when it is less than 450 s ahead or already
  // past.
  if (!never && untilUnix < exp) exp = untilUnix;
  return exp;
}

// Builds the subject that Authorize judges. An account that does not exist comes back as the
// store's error, which computePlan tells apart from other failures for guests.
base::Result<rbac::Subject> DevTerm::viewerSubject(const base::Context& ctx, std::string_view accountID) {
  // Within a full pass, each account is read once.
  auto* pass = devTermFullPassOf(this);
  if (pass) {
    if (auto it = pass->Subjects.find(accountID); it != pass->Subjects.end()) return it->second;
  }
  TRY_ASSIGN(account, s_.store().GetAccountByID(ctx, accountID));
  rbac::Subject who{.AccountID = std::string(accountID), .IsOwner = true, .Caps = {}};
  // Without an IsOwnerEmail function nobody is taken for an owner, and the stored capabilities
  // decide. For an owner the capabilities are not read at all.
  if (const auto& isOwner = s_.deps().IsOwnerEmail; !isOwner || !isOwner(account->Email)) {
    TRY_ASSIGN(caps, s_.store().ListCapabilities(ctx, accountID));
    who = rbac::Subject{.AccountID = std::string(accountID), .IsOwner = false, .Caps = rbac::NewCapSetFromMap(caps)};
  }
  if (pass) pass->Subjects.emplace(std::string(accountID), who);
  return who;
}

// A device without a stored status counts as not supported, while a failed read is an error.
base::Result<bool> DevTerm::deviceSupported(const base::Context& ctx, std::string_view deviceID) {
  storeDevTermStatusGetter getter(s_.store());
  TRY_ASSIGN(read, devTermStatusOf(ctx, getter, deviceID));
  return read.Found && read.Status.Supported;
}

// Collects, over all viewers, the relay each would use for a new window and the relays they hold
// leases on, keeping only active ones.
base::Result<std::vector<std::string>> DevTerm::relaysFor(const base::Context& ctx, std::string_view deviceID,
                                                          const std::vector<DevTermPlanViewer>& viewers,
                                                          base::Time now) {
  auto& st = s_.store();
  // Within a full pass, the relays are listed once.
  auto* pass = devTermFullPassOf(this);
  std::vector<store::DevTermRelay> listed;
  if (!pass || !pass->Relays) {
    TRY_ASSIGN(relays, st.ListDevTermRelays(ctx));
    listed = std::move(relays);
    // After this move the local list is empty, which is why the reference below must point into
    // the pass whenever there is one.
    if (pass) pass->Relays = std::move(listed);
  }
  const auto& relays = pass ? *pass->Relays : listed;
  std::set<std::string, std::less<>> active;
  std::string defaultRelay;
  for (const auto& r : relays) {
    if (r.IsDefault) defaultRelay = r.RelayID;
    if (r.State == "active") active.insert(r.RelayID);
  }
  std::set<std::string> out;
  auto add = [&](const std::string& id) {
    // The filter covers choices, the default and leases alike. A viewer whose chosen relay is
    // inactive adds nothing for that choice and is not moved to the default.
    if (active.contains(id)) out.insert(id);
  };
  for (const auto& v : viewers) {
    TRY_ASSIGN(choice, st.GetDevTermRelayChoice(ctx, deviceID, v.Viewer));
    add(choice && !choice->empty() ? *choice : defaultRelay);
    // Leases are added beside the choice, so a viewer who switches from r1 to r2 keeps r1 in the
    // plan while the lease is listed and r1 is active.
    TRY_ASSIGN(leases, st.ListDevTermRelayLeases(ctx, deviceID, v.Viewer, now));
    for (const auto& l : leases) add(l.RelayID);
  }
  // The set yields ascending, distinct ids, the order devTermPlan promises and its hash relies on.
  return std::vector<std::string>(out.begin(), out.end());
}

// Decides the owner first, then each grant, and records in Reasons why a guest was refused.
// endNarrowed later turns those reasons into the audit word for the sessions it ends.
base::Result<DevTerm::computedPlan> DevTerm::computePlan(const base::Context& ctx, const DevTermMode& mode,
                                                         base::Time now, const protocol::Device& device,
                                                         const DevTermPilot& pilot) {
  computedPlan out;
  devTermPlan& plan = out.Plan;
  plan.Enabled = devTermEnabledFor(mode, pilot, device.AccountID, device.ID);
  plan.Oacct = device.AccountID;
  const base::Error lookupFailed("devterm: authorize lookup failed");

  TRY_ASSIGN(owner, viewerSubject(ctx, device.AccountID));
  const DevTermDecision ownerDecision = Authorize(ctx, owner, device);
  // A failed lookup must fail the whole plan. Taken as a refusal, it would drop the viewer, and
  // endNarrowed would end running sessions over a read error.
  if (ownerDecision.Deny == "lookup_failed") return base::Fail(lookupFailed);
  if (ownerDecision.Allowed) {
    plan.Viewers.push_back(
        DevTermPlanViewer{.Viewer = device.AccountID, .Role = ownerDecision.Role, .Share = ownerDecision.ShareID});
  }

  // Within a full pass, the device's grants from the one read of them all.
  std::vector<store::DevTermShareGrant> read;
  const std::vector<store::DevTermShareGrant>* grants = &read;
  if (auto* pass = devTermFullPassOf(this); pass && pass->Grants) {
    // A device missing from the pass's map has no grants, so no read of its own is needed. The
    // list is static because the pointer to it is used after this block ends.
    static const std::vector<store::DevTermShareGrant> none;
    auto it = pass->Grants->find(device.ID);
    grants = it == pass->Grants->end() ? &none : &it->second;
  } else {
    TRY_ASSIGN(listed, s_.store().ListDevTermShareGrantsForDevice(ctx, device.ID),
               [](const base::Error& e) { return base::Wrap(e, "list share grants"); });
    read = std::move(listed);
  }
  for (const auto& g : *grants) {
    const std::string& grantee = g.GranteeAccountID;
    // The owner already has an entry above, so a grant to the owner's own account must not add a
    // second one.
    if (grantee.empty() || grantee == device.AccountID) continue;
    auto who = viewerSubject(ctx, grantee);
    if (!who) {
      // Only a missing account is a refusal of that one guest. Any other error stops the plan, for
      // the same reason as a failed lookup.
      if (!base::Is(who.error(), store::ErrNotFound)) return base::Fail(who.error());
      out.Reasons[grantee] = "no_grant";
      continue;
    }
    const DevTermDecision d = Authorize(ctx, *who, device);
    if (d.Deny == "lookup_failed") return base::Fail(lookupFailed);
    if (!d.Allowed) {
      out.Reasons[grantee] = d.Deny;
      continue;
    }
    plan.Viewers.push_back(DevTermPlanViewer{.Viewer = grantee,
                                             .Role = d.Role,
                                             .Share = d.ShareID,
                                             .User = d.User,
                                             .Exp = devTermGuestExp(now.Unix(), d.Never, d.Until),
                                             .Since = d.Since,
                                             .Dedicated = d.Dedicated});
  }
  // "owner_ineligible" only says that the owner was refused. Replacing it with the owner's own
  // reason lets goneGuestWord be exact: "disabled" gives "mode", where "owner_ineligible" would
  // give "capability".
  if (!ownerDecision.Allowed) {
    for (auto& [_, reason] : out.Reasons) {
      if (reason == "owner_ineligible") reason = ownerDecision.Deny;
    }
  }
  // Grants need not arrive in account order and the owner was added first, so the list is sorted
  // to keep the hash independent of that order.
  std::stable_sort(plan.Viewers.begin(), plan.Viewers.end(),
                   [](const DevTermPlanViewer& a, const DevTermPlanViewer& b) { return a.Viewer < b.Viewer; });

  // Viewers are listed even when terminals are off, but relays only when the plan is enabled, has
  // viewers and the device supports terminals. Otherwise RelayIDs stays empty and no status is
  // read.
  if (plan.Enabled && !plan.Viewers.empty()) {
    TRY_ASSIGN(supported, deviceSupported(ctx, device.ID));
    if (supported) {
      TRY_ASSIGN(relays, relaysFor(ctx, device.ID, plan.Viewers, now));
      plan.RelayIDs = std::move(relays);
    }
  }
  return out;
}

}  // namespace coordsvc
