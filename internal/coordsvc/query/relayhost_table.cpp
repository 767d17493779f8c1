// The relay-host section of the servers page's device-terminal card: one
// row per managed relay host with its derived state, entry, actions,
// eligibility, adoption views and reconciler facts; the folded rows and
// terminal-gateway hosts; the managed terminal-gateway version pin; and the
// data of the dialog that confirms enabling a relay on a host. The rules
// shown are the ones the writes go by (relayhost_state.cpp,
// termhost_adopt.cpp, termhost_ident.cpp, relay_termgw.cpp); this file
// puts them together. It only reads.
#include "internal/coordsvc/query/relayhost_table.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/coordsvc/devterm/devterm_ids.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/coordsvc/hosts/relay_termgw.h"
#include "internal/coordsvc/devterm/relayhost_lookup.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/devtermproto/origin.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Brings an origin to the form the entry sets are compared in. Text that cannot be normalized
// becomes empty, which the callers treat as no entry at all.
std::string normalizedOrigin(std::string_view origin) {
  auto o = devtermproto::NormalizeOrigin(origin);
  return o ? std::move(*o) : std::string();
}

}  // namespace

// A bound host has exactly one entry, that of its relay. For an unbound host the verified entries
// are split by use: with X and Y verified and X already the entry of relay r1, Taken is {X: r1}
// and Entries is {Y}. Entries is what may be chosen, while Entry is only what the host shows, so
// Entry can be set while Entries is empty.
relayHostEntryOf relayHostEntry(const std::optional<store::DevTermRelay>& bound, const OriginSet& operatorEntries,
                                const std::map<std::string, std::string, std::less<>>& relayByOrigin,
                                const protocol::TermRelayHostFacts& facts) {
  relayHostEntryOf out;
  if (bound) {
    out.Entry = bound->EntryOrigin;
    // The operator's entries can change after a relay was bound, so a bound entry may be
    // unverified; it stays the host's only entry all the same.
    out.Verified = operatorEntries.contains(out.Entry);
    out.Entries = {bound->EntryOrigin};
    return out;
  }
  for (auto& e : relayHostVerifiedEntries(operatorEntries, facts)) {
    if (auto used = relayByOrigin.find(e); used != relayByOrigin.end()) {
      out.Taken.emplace(std::move(e), used->second);
    } else {
      out.Entries.push_back(std::move(e));
    }
  }
  // The reported front door goes first, and the first candidate is used when there is none or when
  // its origin does not normalize. Neither needs to be verified to be shown; Verified tells the
  // difference.
  if (!facts.FrontDoor.Origin.empty()) out.Entry = normalizedOrigin(facts.FrontDoor.Origin);
  if (out.Entry.empty() && !facts.EntryCandidates.empty()) out.Entry = normalizedOrigin(facts.EntryCandidates[0]);
  out.Verified = !out.Entry.empty() && operatorEntries.contains(out.Entry);
  return out;
}

// An empty string means the device is eligible; otherwise the result is "suspended" or
// "not_owner". A failed read is returned as an error and never turned into a reason.
base::Result<std::string> relayHostIneligibleReason(const base::Context& ctx, relayHostDeviceReader& r,
                                                    const std::function<bool(std::string_view)>& isOwnerEmail,
                                                    const protocol::Device& device) {
  TRY_ASSIGN(status, r.GetDeviceStatus(ctx, device.ID));
  // Suspension is tested before ownership, so a suspended device of an owner reports "suspended".
  if (status.Suspended) return std::string("suspended");
  // Without an owner predicate nobody counts as an owner and the device ends as "not_owner".
  if (isOwnerEmail) {
    auto acct = r.GetAccountByID(ctx, device.AccountID);
    if (!acct) {
      // An account that no longer exists makes the device ineligible; only other read errors stop
      // the lookup.
      if (!IsNotFound(acct.error())) return base::Fail(acct.error());
    } else if (*acct && isOwnerEmail((*acct)->Email)) {
      return std::string();
    }
  }
  return std::string("not_owner");
}

// A value outside the list gives an empty text, so an unknown route is left blank instead of being
// shown raw.
std::string relayHostCoordViaText(std::string_view coordVia) {
  if (coordVia == "local") return "对账器经 coord 本机回环到 coord";
  if (coordVia == "flag") return "对账器经 agent 单元的 --coord 到 coord";
  if (coordVia == "sticky") return "对账器经 coord 下发的地址到 coord";
  if (coordVia == "default") return "对账器经编译期缺省地址到 coord";
  return "";
}

std::string relayHostCAFromText(std::string_view caFrom) {
  if (caFrom == "flag") return "CA 来自 agent 单元的 --coord-ca";
  if (caFrom == "embedded") return "CA 来自内嵌 CA";
  return "";
}

// No hash means no binary was reported and gives no text. A hash without a version is named a
// foreign build of unknown version, so callers must look up the version before they ask for the
// text.
std::string ttydBinaryText(std::string_view sha256, std::string_view version) {
  if (sha256.empty()) return "";
  if (version.empty()) return "外来构建 · 版本未知";
  return "termgw " + std::string(version);
}

// A row can count on both sides: a terminal-gateway view that is "unrecognized" and not wanted for
// adoption does not keep its row from being folded, yet it is still listed here. Sorting by host
// and then device keeps devices that report the same host next to each other.
relayHostsSummaryOf relayHostsSummary(const std::vector<DevTermRelayHostRow>& rows) {
  relayHostsSummaryOf out;
  for (const auto& row : rows) {
    if (row.Folded) ++out.Folded;
    if (row.Ttyd) out.TtydHosts.push_back(*row.Ttyd);
  }
  std::stable_sort(out.TtydHosts.begin(), out.TtydHosts.end(), [](const TtydAdoptView& a, const TtydAdoptView& b) {
    if (a.HostID != b.HostID) return a.HostID < b.HostID;
    return a.DeviceID < b.DeviceID;
  });
  return out;
}

// Reads what all rows share once, then derives each host from it. A failed read fails the whole
// table, so a caller never gets a partial list that looks complete.
base::Result<std::vector<DevTermRelayHostRow>> Query::relayHostTable::rows(
    Query& q, const base::Context& ctx, store::sqliteStore& r, const std::vector<store::DevTermRelay>& relays,
    base::Time now) {
  std::vector<DevTermRelayHostRow> out;
  auto hosts = r.ListDevTermRelayHosts(ctx);
  if (!hosts) return base::Fail(internalErr("list relay hosts failed", hosts.error()));
  // With no hosts the remaining reads are skipped, and their failures cannot turn an empty section
  // into an error.
  if (hosts->empty()) return out;

  const Deps& deps = q.s_.deps();
  auto gateways = r.ListTermgwHosts(ctx);
  if (!gateways) return base::Fail(internalErr("list termgw hosts failed", gateways.error()));
  const OriginSet operatorEntries = relayHostOperatorEntries(*gateways, deps.DevTermConsoleOrigin);

  // The pointers refer to elements of relays, which the caller owns and which stays unchanged
  // during this call.
  std::map<std::string, const store::DevTermRelay*, std::less<>> relayByID;
  std::map<std::string, std::string, std::less<>> relayByOrigin;
  for (const auto& relay : relays) {
    relayByID.emplace(relay.RelayID, &relay);
    // emplace keeps the first relay when two have the same entry, so the later one is never named
    // as the one taking it.
    relayByOrigin.emplace(relay.EntryOrigin, relay.RelayID);
  }

  storeTtydIdentifyReader ttydReader(r);
  auto idx = loadTtydIndex(ctx, ttydReader, *gateways);
  if (!idx) return base::Fail(internalErr("list termgw host adopts failed", idx.error()));

  auto pin = r.GetSetting(ctx, kRelayTermgwVersionSetting);
  if (!pin) return base::Fail(internalErr("read managed termgw version failed", pin.error()));
  RelayArtifactSource* src = deps.RelayArtifacts.get();
  std::map<std::string, std::optional<protocol::TermRelayArtifact>, std::less<>> picked;
  // Each architecture is resolved once per table, and a missing artifact is remembered too. The
  // pin is passed along with whether it is set at all, so an unset pin can be told from an empty
  // one.
  const artifactPick pick = [&](std::string_view arch) {
    auto it = picked.find(arch);
    if (it == picked.end()) {
      it = picked.emplace(std::string(arch), relayTermgwPick(src, pin->value_or(""), pin->has_value(), arch)).first;
    }
    return it->second;
  };

  storeDevTermRelayNameReader nameReader(r);
  auto names = devTermRelayNotes(ctx, nameReader, devTermNoteScope{.All = true}, *hosts, nullptr);
  if (!names) return base::Fail(internalErr("read relay host device failed", names.error()));

  storeRelayHostDeviceReader deviceReader(r);
  out.reserve(hosts->size());
  for (const auto& row : *hosts) {
    auto dev = r.GetDevice(ctx, row.DeviceID);
    if (!dev) {
      // A host row can outlive its device. Such a row is dropped, as is one of a detached device,
      // while any other read error ends the table.
      if (IsNotFound(dev.error())) continue;
      return base::Fail(internalErr("read device failed", dev.error()));
    }
    if (dev->DetachedAt) continue;
    const protocol::TermRelayHostFacts facts = decodeRelayHostFacts(row.FactsJSON);
    std::optional<store::DevTermRelay> bound;
    // A relay ID that is not among the given relays leaves bound empty, so the host is handled as
    // unbound from here on.
    if (!row.RelayID.empty()) {
      if (auto it = relayByID.find(row.RelayID); it != relayByID.end()) bound = *it->second;
    }
    const RelayHostState state = deriveRelayHostState(bound, now, row, facts);
    relayHostEntryOf entry = relayHostEntry(bound, operatorEntries, relayByOrigin, facts);

    // The row is appended only after the skips above, so none is left half filled. The reference
    // holds for this iteration, since nothing else is appended before the next one.
    DevTermRelayHostRow& v = out.emplace_back();
    v.DeviceID = row.DeviceID;
    v.Label = devTermDeviceName(*dev);
    v.Generation = row.Generation;
    v.Desired = row.Desired;
    v.EntryOrigin = entry.Entry;
    v.EntryVerified = entry.Verified;
    v.Category = state.Category;
    v.Reason = state.Reason;
    v.Anomaly = state.Anomaly;
    v.SeenAt = row.ReportedAt;
    v.TermgwVersion = facts.TermgwVersion;
    if (bound) {
      v.RelayID = bound->RelayID;
      v.Managed = true;
    }

    const bool manual = v.Category == "manual";
    const bool adopted = relayHostAdoptLocked(row);
    // A bound host can be enabled with the entry it has; an unbound one needs a free verified
    // entry. If X is its only verified entry and another relay uses it, Entries is empty and
    // enabling is not offered.
    v.CanEnable = !manual && !adopted && (bound || !entry.Entries.empty());
    // Retrying and confirming the front door both need a bound relay that is wanted on, and are
    // not offered for hosts run by hand or locked by adoption.
    const bool blocked = v.Desired != "on" || !bound || manual || adopted;
    // A degraded host qualifies only when the host itself is not running; other reasons for being
    // degraded offer no retry.
    v.CanRetry = !blocked && (v.Category == "failed" || v.Category == "review" || v.Category == "offline" ||
                              (v.Category == "degraded" && v.Reason == "host_not_running"));
    v.CanConfirmFrontDoor = !blocked && !row.FrontDoorConfirmedAt;

    auto reason = relayHostIneligibleReason(ctx, deviceReader, deps.IsOwnerEmail, *dev);
    if (!reason) return base::Fail(internalErr("relay host eligibility lookup failed", reason.error()));
    v.IneligibleReason = std::move(*reason);
    // Ineligibility overrides whatever the state allowed, so it has to come after the three flags
    // are set.
    if (!v.IneligibleReason.empty()) {
      v.CanEnable = false;
      v.CanRetry = false;
      v.CanConfirmFrontDoor = false;
    }

    // The call reads the label, category and ineligibility reason from v, so those must be filled
    // in before it.
    TRY(termHostAdoptRow(q, ctx, r, row, *dev, manual, *names, v, facts, *idx, pick, now));

    // Explains why an unbound host has nothing to choose, but only where the derived state gave no
    // reason of its own. With X taken by r1 and Y by r2, the reason is "entry_taken" and TakenBy
    // is r1; with no verified entry at all it is "entry_unverified".
    if (!manual && !bound && entry.Entries.empty() && v.Reason.empty()) {
      if (!entry.Taken.empty()) {
        v.Reason = "entry_taken";
        v.TakenBy = entry.Taken.begin()->second;  // the smallest taken origin
      } else {
        v.Reason = "entry_unverified";
      }
    }
  }
  // Labels need not be unique, so the device ID decides between equal ones and the order does not
  // change from one load to the next.
  std::stable_sort(out.begin(), out.end(), [](const DevTermRelayHostRow& a, const DevTermRelayHostRow& b) {
    if (a.Label != b.Label) return a.Label < b.Label;
    return a.DeviceID < b.DeviceID;
  });
  return out;
}

// Adds the relay adoption view, the terminal-gateway view, the reconciler texts and the folded
// flag to a row that rows() has begun. The two views are independent: a host can have both, one or
// neither. Folding is decided last because it depends on both.
base::Result<void> Query::relayHostTable::termHostAdoptRow(Query& q, const base::Context& ctx, store::sqliteStore& r,
                                                           const store::DevTermRelayHost& row,
                                                           const protocol::Device& device, bool manual,
                                                           const std::map<std::string, std::string>& names,
                                                           DevTermRelayHostRow& out,
                                                           const protocol::TermRelayHostFacts& reported,
                                                           const ttydIndex& idx, const artifactPick& pick,
                                                           base::Time now) {
  const bool eligible = out.IneligibleReason.empty();
  // Sanitizing changes the facts in place, so it works on a copy. What this method shows comes
  // from that copy, while rows() derived the state and entry from the facts as decoded.
  protocol::TermRelayHostFacts facts = reported;
  sanitizeTermHostFacts(facts);
  const auto artifact = pick(facts.Arch);

  const bool adopted = relayHostAdoptLocked(row);
  // Only a host run by hand or already locked by adoption has a relay adoption view; for others
  // Adopt stays empty, which is one of the conditions for folding.
  if (manual || adopted) {
    storeRelayAdoptReader reader(r);
    auto in = loadRelayAdoptInput(ctx, reader, eligible, row, facts);
    if (!in) return base::Fail(internalErr("read relay adopt context failed", in.error()));
    const relayAdoptState state =
        relayAdoptStateOf(relayAdoptStateInputOf(eligible, now, artifact, row, facts, *in));
    // A locked host is checked against the relay it is bound to, while one not yet adopted still
    // has to be matched to a relay.
    const termHostAdoptResult result = adopted ? relayAdoptIdentifyBound(*in) : relayAdoptIdentify(*in);

    RelayAdoptView a{.Category = state.State,
                     .Text = state.Text,
                     .Reason = result.Reason,
                     .Keys = result.Keys,
                     .AdoptState = row.AdoptState,
                     .AdoptGen = row.AdoptGen,
                     .ApplyGen = row.ApplyGen,
                     .Locked = state.Locked,
                     .CanAdopt = state.CanAdopt,
                     .CanReadopt = state.CanReadopt,
                     .CanRelease = state.CanRelease,
                     .CanApply = state.CanApply,
                     .CanReapply = state.CanReapply};
    // The relay ID has three sources in rising priority: a manual ID that passes validation, the
    // reported adoption facts, and, for a locked host, the stored row. The stored binding
    // therefore wins over whatever the host reports.
    if (facts.Adopt) {
      a.RelayID = facts.Adopt->RelayID;
      a.VirtualIP = facts.Adopt->VirtualIP;
      a.UnitClass = facts.Adopt->Unit.Class;
      a.ExecProgram = facts.Adopt->ExecProgram;
    } else if (validDevTermRelayID(facts.ManualRelayID)) {
      a.RelayID = facts.ManualRelayID;
    }
    if (adopted) a.RelayID = row.RelayID;
    if (in->Relay) {
      const store::DevTermRelay& relay = *in->Relay;
      // The note of the relay's device is preferred as the name, with the relay's own name as the
      // fallback.
      auto note = names.find(relay.RelayID);
      a.RelayName = note != names.end() ? note->second : relay.Name;
      a.IsDefault = relay.IsDefault;
      a.EntryOrigin = relay.EntryOrigin;
    }
    out.Adopt = std::move(a);
  }

  store::TermgwHostAdopt adopt;
  // Without a stored adoption the default row stands in, so the code below needs no separate case
  // for it.
  if (auto it = idx.Adopts.find(device.ID); it != idx.Adopts.end()) adopt = it->second;
  const ttydIndex::identified got = idx.identify(device, eligible);
  // Reported facts alone are not enough for a view: the host must be a known gateway host or
  // adoption must be wanted. A gateway that is neither leaves Ttyd empty.
  if (got.Facts && (idx.Hosts.contains(got.Facts->HostID) || adopt.Desired == "adopt")) {
    TtydAdoptView t{.DeviceID = out.DeviceID,
                    .Label = out.Label,
                    .HostID = got.Facts->HostID,
                    .Reason = got.Result.Reason,
                    .Keys = got.Result.Keys,
                    .Desired = adopt.Desired,
                    .AdoptGen = adopt.AdoptGen,
                    .ApplyGen = adopt.ApplyGen};
    // Without a reported hash the version and text stay empty, and the state below is then worked
    // out from an empty version.
    if (!got.Facts->BinarySHA256.empty()) {
      t.TermgwVersion = termgwBuildVersion(got.Facts->BinarySHA256, q.s_.deps().RelayArtifacts.get(),
                                           {artifactVersion(artifact)});
      t.BinaryText = ttydBinaryText(got.Facts->BinarySHA256, t.TermgwVersion);
    }
    const ttydAdoptState state = ttydAdoptStateOf({.Row = adopt,
                                                   .Facts = got.Facts,
                                                   .Result = got.Result,
                                                   .ActionsAllowed = eligible,
                                                   .BinaryText = ttydBinaryPending(t.TermgwVersion, artifact),
                                                   .Replace = ttydBinaryAction(t.TermgwVersion, artifact) == "replace",
                                                   .Now = now});
    t.Category = state.Category;
    t.Text = state.Text;
    t.CanAdopt = state.CanAdopt;
    t.CanReadopt = state.CanReadopt;
    t.CanRelease = state.CanRelease;
    t.CanApply = state.CanApply;
    t.CanReapply = state.CanReapply;
    out.Ttyd = std::move(t);
  } else if (!got.Facts && adopt.Desired == "adopt") {
    const ttydAdoptState state = ttydAdoptStateOf({.Row = adopt, .ActionsAllowed = eligible, .Now = now});
    out.Ttyd = TtydAdoptView{.DeviceID = out.DeviceID,
                             .Label = out.Label,
                             .HostID = adopt.HostID,
                             .Category = state.Category,
                             .Text = state.Text,
                             .Desired = adopt.Desired,
                             .AdoptGen = adopt.AdoptGen,
                             .CanRelease = state.CanRelease};
  }

  out.CoordVia = facts.CoordVia;
  out.CoordViaText = relayHostCoordViaText(facts.CoordVia);
  out.CAFrom = facts.CAFrom;
  out.CAFromText = relayHostCAFromText(facts.CAFrom);
  out.DriftText = facts.FrontDoor.Drift ? relayHostDriftText(facts.FrontDoor) : std::string();

  // A row is folded only if the relay is off and no adoption needs attention. With category "off"
  // and no Adopt, an "unrecognized" gateway folds the row, but the same gateway with Desired
  // "adopt" keeps it open.
  const bool ttydActive = out.Ttyd && (out.Ttyd->Category != "unrecognized" || out.Ttyd->Desired == "adopt");
  out.Folded = out.Category == "off" && !out.Adopt && !ttydActive;
  return {};
}

base::Result<RelayTermgwView> Query::relayHostTable::termgwView(Query& q, const base::Context& ctx,
                                                                store::sqliteStore& r,
                                                                const std::vector<store::DevTermRelayHost>& hosts) {
  auto pin = r.GetSetting(ctx, kRelayTermgwVersionSetting);
  if (!pin) return base::Fail(internalErr("read managed termgw version failed", pin.error()));
  RelayArtifactSource* src = q.s_.deps().RelayArtifacts.get();
  // A pin of blanks only is trimmed to empty and counts as no pin, so it is never reported as
  // unavailable.
  RelayTermgwView v{.Setting = std::string(base::TrimSpace(pin->value_or("")))};
  // Without an artifact source Latest stays empty, while a pin is still checked, with a null
  // source passed on.
  if (src) v.Latest = src->LatestTermRelayVersion();
  v.PinnedUnavailable = !v.Setting.empty() && relayTermgwUnavailable(src, v.Setting, hosts);
  return v;
}

// The refusals run from the caller's right through the host's existence and adoption lock to
// eligibility, and only then are relays and gateways read. An unknown host has its own error,
// apart from a failed read.
base::Result<RelayHostConfirmView> Query::DevTermRelayHostConfirm(const base::Context& ctx, const rbac::Subject& who,
                                                                  std::string_view deviceID) {
  if (!who.IsOwner) return base::Fail(ErrRelayHostOwnerOnly);
  TRY_ASSIGN(r, reader());
  auto row = r->GetDevTermRelayHost(ctx, deviceID);
  if (!row) {
    if (IsNotFound(row.error())) return base::Fail(ErrRelayHostUnknown);
    return base::Fail(internalErr("read relay host failed", row.error()));
  }
  // The table likewise offers no enabling for a locked host; this covers a dialog opened from a
  // row that has since gone out of date.
  if (relayHostAdoptLocked(*row)) return base::Fail(errRelayAdoptLocked(row->RelayID));
  const Deps& deps = s_.deps();
  storeRelayHostDeviceReader devices(*r);
  auto elig = relayHostEligibleIn(ctx, devices, deps.IsOwnerEmail, deviceID);
  if (!elig) return base::Fail(internalErr("relay host eligibility lookup failed", elig.error()));
  if (!elig->Ok) return base::Fail(ErrRelayHostIneligible);

  auto relays = r->ListDevTermRelays(ctx);
  if (!relays) return base::Fail(internalErr("list relays failed", relays.error()));
  auto gateways = r->ListTermgwHosts(ctx);
  if (!gateways) return base::Fail(internalErr("list termgw hosts failed", gateways.error()));
  const OriginSet operatorEntries = relayHostOperatorEntries(*gateways, deps.DevTermConsoleOrigin);

  RelayHostConfirmView v{.DeviceID = std::string(deviceID),
                         .Label = devTermDeviceName(elig->Device),
                         .Generation = row->Generation,
                         .Desired = row->Desired,
                         .NeedsFrontDoor = !row->FrontDoorConfirmedAt};
  std::map<std::string, std::string, std::less<>> relayByOrigin;
  std::optional<store::DevTermRelay> bound;
  for (const auto& relay : *relays) {
    relayByOrigin.emplace(relay.EntryOrigin, relay.RelayID);
    // As in the table, a stored relay ID with no matching relay leaves the host unbound, so free
    // entries are offered again.
    if (!row->RelayID.empty() && relay.RelayID == row->RelayID) bound = relay;
    // Any relay can hold the default, the host's own included, so DefaultTaken does not by itself
    // mean that another host has it.
    if (relay.IsDefault) {
      v.DefaultTaken = true;
      v.DefaultRelayID = relay.RelayID;
    }
  }
  // Needs the complete map and binding, so it has to follow the loop: an entry checked earlier
  // could pass as free while a later relay uses it.
  relayHostEntryOf entry = relayHostEntry(bound, operatorEntries, relayByOrigin, decodeRelayHostFacts(row->FactsJSON));
  v.Bound = bound.has_value();
  v.Entries = std::move(entry.Entries);
  v.Taken = std::move(entry.Taken);
  const std::string console = normalizedOrigin(deps.DevTermConsoleOrigin);
  // A new relay can become the default only when none exists and the console's own origin is among
  // its free entries. With console X, Entries {X, Y} allows it and {Y} does not; an empty or
  // unreadable console origin rules it out.
  v.CanBeDefault = !v.Bound && !v.DefaultTaken && !console.empty() &&
                   std::find(v.Entries.begin(), v.Entries.end(), console) != v.Entries.end();
  return v;
}

}  // namespace coordsvc
