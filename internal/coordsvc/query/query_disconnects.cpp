// The disconnect pages: the filtered, paged list of episodes, its CSV rows
// and one episode in detail.
//
// The store reads an empty account id as "every account". Outside
// all-accounts mode an empty id therefore never reaches it: the list is
// empty and the detail is not found.
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_disconnects.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"

namespace coordsvc {

// Serves the disconnect list, its export and the single-episode detail from a store reader that
// each query opens for itself. List and export first settle the scope with showAll, then load the
// devices of that scope into a disconnectDeviceIndex. The index has to exist before any episode is
// read, because it decides whether the requested device id is kept as a filter, and later it puts
// names on each row. The list reads one page by limit and offset, while the export walks by key
// and hands rows over chunk by chunk.
DisconnectEpisode toDisconnectEpisode(const store::DisconnectEpisodeRow& r) {
  return DisconnectEpisode{
      .ID = r.ID,
      .AccountID = r.AccountID,
      .ReporterDeviceID = r.ReporterDeviceID,
      .PeerDeviceID = r.PeerDeviceID,
      .Subject = r.Subject,
      .StartedAt = r.StartedAt,
      .EndedAt = r.EndedAt,
      .DurationSec = r.DurationSec,
      .Recovered = r.Recovered,
      .Trigger = r.Trigger,
      .RecoveryNote = r.RecoveryNote,
      .SamplesJSON = r.SamplesJSON,
  };
}

// Both maps are filled in the same pass and so hold the same keys. row() relies on this when it
// reads note_ without checking for a miss.
disconnectDeviceIndex::disconnectDeviceIndex(const std::vector<protocol::Device>& devices) {
  for (const auto& d : devices) {
    host_[d.ID] = d.Hostname;
    note_[d.ID] = d.Note;
  }
}

// Known means known to the device list the index was built from. In one-account mode another
// account's "b1" gives "", and the list then shows the account's episodes for all devices; in
// all-accounts mode the same id stays a filter.
std::string disconnectDeviceIndex::effectiveDeviceID(std::string_view id) const {
  if (id.empty() || !host_.count(id)) return {};
  return std::string(id);
}

// Reporter and peer are looked up independently. A device outside the index leaves its names empty
// and its Resolved flag false, while its id is still in Episode.
DisconnectRow disconnectDeviceIndex::row(const store::DisconnectEpisodeRow& ep) const {
  DisconnectRow out{.Episode = toDisconnectEpisode(ep)};
  if (auto it = host_.find(ep.ReporterDeviceID); it != host_.end()) {
    out.ReporterHostname = it->second;
    out.ReporterNote = note_.find(ep.ReporterDeviceID)->second;
    out.ReporterResolved = true;
  }
  // An episode may name no peer, so the optional is tested before it is read.
  if (ep.PeerDeviceID) {
    if (auto it = host_.find(*ep.PeerDeviceID); it != host_.end()) {
      out.PeerHostname = it->second;
      out.PeerNote = note_.find(*ep.PeerDeviceID)->second;
      out.PeerResolved = true;
    }
  }
  return out;
}

// Needs both the request and the capability. Without the capability the request is not refused:
// callers carry on with the single account.
bool Query::showAll(const rbac::Subject& who, const DisconnectFilter& f) const {
  return f.AllAccounts && rbac::HasCap(who, "disconnect.view@all");
}

base::Result<std::vector<protocol::Device>> Query::disconnectDevices(const base::Context& ctx,
                                                                     store::sqliteStore& r, bool all,
                                                                     std::string_view accountID) const {
  if (all) {
    auto devs = r.ListAllDevices(ctx);
    if (!devs) return base::Fail(internalErr("list all devices", devs.error()));
    return std::move(*devs);
  }
  auto devs = r.ListDevicesByAccountID(ctx, accountID);
  if (!devs) return base::Fail(internalErr("list devices", devs.error()));
  return std::move(*devs);
}

// Expects a deviceID that has already passed through effectiveDeviceID; empty means no device
// filter.
base::Result<std::vector<store::DisconnectEpisodeRow>> Query::listDisconnectEpisodes(
    const base::Context& ctx, store::sqliteStore& r, bool all, std::string_view accountID, std::int64_t limit,
    std::string_view deviceID, base::Time since, std::int64_t offset) const {
  const store::DisconnectEpisodeFilter f{.DeviceID = std::string(deviceID), .Since = since};
  if (all) {
    auto rows = r.ListAllDisconnectEpisodesFiltered(ctx, f, limit, offset);
    if (!rows) return base::Fail(internalErr("list all disconnect episodes", rows.error()));
    return std::move(*rows);
  }
  auto rows = r.ListDisconnectEpisodesFiltered(ctx, accountID, f, limit, offset);
  if (!rows) return base::Fail(internalErr("list disconnect episodes", rows.error()));
  return std::move(*rows);
}

base::Result<Snapshot<DisconnectsView>> Query::Disconnects(const base::Context& ctx, const rbac::Subject& who,
                                                           std::string_view accountID, const DisconnectFilter& f) {
  TRY_ASSIGN(r, reader());
  DisconnectsView v;
  v.ShowAll = showAll(who, f);
  // An empty view is a success here, with Total 0 and no devices, not an error.
  if (!v.ShowAll && accountID.empty()) return freshSnapshot(std::move(v));

  TRY_ASSIGN(devs, disconnectDevices(ctx, *r, v.ShowAll, accountID));
  // The index copies the names out of devs, so the list can be replaced and its strings moved away
  // below without touching it.
  const disconnectDeviceIndex index(devs);
  // In all-accounts mode the page offers only the account's own devices to choose from, although
  // the index still knows the devices of all accounts. A filter on "b2" therefore works even when
  // "b2" is not among the offered ones.
  if (v.ShowAll) {
    auto own = r->ListDevicesByAccountID(ctx, accountID);
    if (!own) return base::Fail(internalErr("list devices", own.error()));
    devs = std::move(*own);
  }
  v.Devices.reserve(devs.size());
  for (auto& d : devs) v.Devices.push_back({std::move(d.ID), std::move(d.Hostname), std::move(d.Note)});
  v.SelectedDevice = index.effectiveDeviceID(f.DeviceID);

  // The count uses the same device and start bound as the rows but no paging: with four matches,
  // Limit 2 and Offset 1 give two rows and a Total of 4.
  const store::DisconnectEpisodeFilter sf{.DeviceID = v.SelectedDevice, .Since = f.Since};
  auto total = v.ShowAll ? r->CountAllDisconnectEpisodes(ctx, sf) : r->CountDisconnectEpisodes(ctx, accountID, sf);
  if (!total) return base::Fail(internalErr("count disconnect episodes", total.error()));
  v.Total = *total;

  TRY_ASSIGN(eps,
             listDisconnectEpisodes(ctx, *r, v.ShowAll, accountID, f.Limit, v.SelectedDevice, f.Since, f.Offset));
  if (v.ShowAll) {
    // Remembers each account id before its lookup, so an account is asked for once per page even
    // when the lookup fails. A failed lookup only leaves the e-mail out; the page is still served.
    std::set<std::string, std::less<>> asked;
    for (const auto& ep : eps) {
      if (!asked.insert(ep.AccountID).second) continue;
      auto acct = r->GetAccountByID(ctx, ep.AccountID);
      if (acct && *acct) v.AccountEmail[ep.AccountID] = (*acct)->Email;
    }
  }
  v.Rows.reserve(eps.size());
  for (const auto& ep : eps) v.Rows.push_back(index.row(ep));
  return freshSnapshot(std::move(v));
}

// Ignores Limit and Offset and hands over all matches. An error from the callback ends the walk
// and is returned as it is. The callback sees a view of a buffer that is reused for the next
// chunk, so it must copy what it wants to keep.
base::Result<void> Query::DisconnectsExport(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view accountID, const DisconnectFilter& f,
                                            const DisconnectRowsFn& each) {
  TRY_ASSIGN(r, reader());
  const bool all = showAll(who, f);
  if (!all && accountID.empty()) return {};
  TRY_ASSIGN(devs, disconnectDevices(ctx, *r, all, accountID));
  const disconnectDeviceIndex index(devs);
  const store::DisconnectEpisodeFilter sf{.DeviceID = index.effectiveDeviceID(f.DeviceID), .Since = f.Since};
  // The walk goes from key to key, open episodes first. One that closes
  // after it was handed over moves to its place among the closed ones,
  // possibly still ahead: the episodes handed over while open are kept to pass
  // it there.
  std::set<std::pair<std::string, std::string>> handedOpen;  // (reporter, id)
  std::optional<store::DisconnectListKey> after;
  std::vector<DisconnectRow> rows;
  for (;;) {
    // The empty id is passed only when showAll has granted all accounts; the return above has
    // already dealt with an empty accountID in the other mode.
    auto chunk = r->ListDisconnectEpisodesAfter(ctx, all ? "" : accountID, sf, after, kDisconnectExportChunk);
    if (!chunk) return base::Fail(internalErr("list disconnect episodes", chunk.error()));
    rows.clear();
    for (std::size_t i = 0; i < chunk->Rows.size(); ++i) {
      const store::DisconnectEpisodeRow& ep = chunk->Rows[i];
      // Ids are the reporter's own: another device's episode of the same
      // id is another episode.
      auto key = std::make_pair(ep.ReporterDeviceID, ep.ID);
      // The first Open rows of a chunk are the open ones. With Open at 45 in a chunk of 256, rows
      // 0 to 44 are recorded and rows 45 to 255 are checked against the record.
      if (i < chunk->Open) {
        handedOpen.insert(key);
      } else if (handedOpen.contains(key)) {
        continue;
      }
      rows.push_back(index.row(ep));
    }
    // A chunk can consist entirely of skipped rows; the callback is then not called.
    if (!rows.empty()) TRY(each(rows));
    // Compares what the store returned, not what was handed over: a full chunk with one skipped
    // row has 255 rows left and must not end the walk. When exactly 512 episodes match, a third,
    // empty read ends it.
    if (static_cast<std::int64_t>(chunk->Rows.size()) < kDisconnectExportChunk) return {};
    // Resuming from a key instead of an offset keeps arrivals and deletions behind the walk from
    // shifting the rows still ahead.
    after = std::move(chunk->Last);
  }
}

// Needs no account id and does not consult the subject; it tells which account an episode belongs
// to. A missing episode is kept apart from a store failure by its code.
base::Result<std::string> Query::DisconnectEpisodeOwner(const base::Context& ctx, const rbac::Subject&,
                                                        store::DisconnectEpisodeKey episode) {
  TRY_ASSIGN(r, reader());
  auto owner = r->DisconnectEpisodeOwner(ctx, episode);
  if (!owner) {
    return base::Fail(Wrap(IsNotFound(owner.error()) ? "not_found" : "internal", "disconnect episode owner",
                           owner.error()));
  }
  return std::move(*owner);
}

base::Result<DisconnectRow> Query::DisconnectEpisode(const base::Context& ctx, const rbac::Subject&,
                                                     store::DisconnectEpisodeKey episode, std::string_view accountID) {
  TRY_ASSIGN(r, reader());
  // Answers with the same code and text as an episode the store cannot find, so the two look alike
  // to the caller.
  if (accountID.empty()) return base::Fail(Wrap("not_found", "get disconnect episode", store::ErrNotFound));
  auto ep = r->GetDisconnectEpisode(ctx, episode, accountID);
  if (!ep) {
    return base::Fail(
        Wrap(IsNotFound(ep.error()) ? "not_found" : "internal", "get disconnect episode", ep.error()));
  }
  // Only this account's devices are loaded, so a peer belonging to another account stays
  // unresolved in the detail.
  auto devs = r->ListDevicesByAccountID(ctx, accountID);
  if (!devs) return base::Fail(internalErr("list devices", devs.error()));
  return disconnectDeviceIndex(*devs).row(*ep);
}

}  // namespace coordsvc
