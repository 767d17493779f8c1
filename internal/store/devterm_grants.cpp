// Device-terminal grants of single-device shares: reading, writing,
// holding on detach and revising the shell user and term of a grant.
#include "internal/store/devterm_grants.h"

#include <fmt/format.h>

#include <map>

#include "internal/sharecaps/sharecaps.h"
#include "internal/store/terminal_hooks.h"

namespace store {

namespace {

// The fifteen columns, in table order, as every read selects them.
constexpr std::string_view kGrantCols =
    "share_id, device_id, grantee_account_id, shell_user, never, duration_sec, until_unix, since_unix, dedicated, "
    "owner_user_ack, hold, rev, expire_audited_at, updated_at, updated_by";
// Doubles as the index of the first joined column in the viewer read and the orphan sweep, so it
// must change together with kGrantCols. scanGrant's fixed offsets 0 to 14 follow the same order.
constexpr std::size_t kGrantColCount = 15;

// A stored updated_at that does not parse fails the row.
template <typename R>
base::Result<base::Time> grantUpdatedAt(const R& r, std::size_t first) {
  // Offset 13 is updated_at in kGrantCols. The check is a function of its own because the orphan
  // sweep applies it to rows it keeps, without building the whole grant.
  auto up = parseAnyTime(r.TextView(first + 13));
  if (!up) {
    return base::Fail(base::Wrap(up.error(), fmt::format("devterm share grant {}/{}: updated_at",
                                                         quote(r.TextView(first + 0)), quote(r.TextView(first + 1)))));
  }
  return *up;
}

// R is a Row or a RowView.
template <typename R>
base::Result<DevTermShareGrant> scanGrant(const R& r, std::size_t first = 0) {
  // Columns are read by position, so the offsets must follow kGrantCols exactly. A non-zero first
  // lets the same code read grant columns that start later in a wider row.
  DevTermShareGrant g;
  g.ShareID = r.Text(first + 0);
  g.DeviceID = r.Text(first + 1);
  g.GranteeAccountID = r.Text(first + 2);
  g.ShellUser = r.Text(first + 3);
  // The three flags count as set only when the column holds exactly 1; NULL or another number
  // reads as false.
  g.Never = !r.IsNull(first + 4) && r.Int(first + 4) == 1;
  g.DurationSec = r.Int(first + 5);
  g.UntilUnix = r.OptInt(first + 6);
  g.SinceUnix = r.Int(first + 7);
  g.Dedicated = !r.IsNull(first + 8) && r.Int(first + 8) == 1;
  g.OwnerUserAck = !r.IsNull(first + 9) && r.Int(first + 9) == 1;
  g.Hold = r.Text(first + 10);
  g.Rev = r.Int(first + 11);
  // The audit time is stored as Unix seconds, unlike updated_at, which is text and has to be
  // parsed. NULL leaves the field absent, meaning the expiry was not audited.
  if (auto at = r.OptInt(first + 12)) g.ExpireAuditedAt = base::Time::Unix(*at);
  TRY_ASSIGN(up, grantUpdatedAt(r, first));
  g.UpdatedAt = up;
  g.UpdatedBy = r.Text(first + 14);
  return g;
}

// The where text is placed right after the table name, so it carries its own WHERE and ORDER BY
// keywords, and the values are bound through the ? marks. One row that fails to scan fails the
// whole list; no partial list is returned.
template <typename... A>
base::Result<std::vector<DevTermShareGrant>> listGrants(Exec& db, std::string_view where, const A&... args) {
  auto rows = db.Query(fmt::format("SELECT {} FROM devterm_share_grants {}", kGrantCols, where), args...);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list devterm share grants"));
  std::vector<DevTermShareGrant> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    TRY_ASSIGN(g, scanGrant(r));
    out.push_back(std::move(g));
  }
  return out;
}

// No row is a plain ErrNotFound, while a failed query is wrapped. SetDevTermShareGrant depends on
// that difference: it takes ErrNotFound as leave to create the grant and gives up on other errors.
base::Result<DevTermShareGrant> getGrant(Exec& db, std::string_view shareID, std::string_view deviceID) {
  auto row = db.QueryRow(
      fmt::format("SELECT {} FROM devterm_share_grants WHERE share_id = ? AND device_id = ?", kGrantCols), shareID,
      deviceID);
  if (!row) return base::Fail(base::Wrap(row.error(), "get devterm share grant"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanGrant(*row);
}

// The share's owner device as the grants read it: NULL is a whole-account
// share (""), a stored '' never matches any device.
// R is a Row or a RowView; the view lives as long as the row.
template <typename R>
std::string_view ownerDeviceOf(const R& r, std::size_t i) {
  // Example: NULL gives "", 'd1' gives "d1", and a stored '' gives corruptEmptyOwnerDeviceID, so a
  // damaged row is not mistaken for a whole-account share.
  if (r.IsNull(i)) return "";
  std::string_view d = r.TextView(i);
  return d.empty() ? std::string_view(corruptEmptyOwnerDeviceID) : d;
}

// The share columns the grant writes need, read in the same transaction as the write. capsRaw
// stays as the stored text because setMarker derives the new text from it.
struct devTermShareFacts {
  std::string ownerAccountID;
  std::string granteeAccountID;
  std::string ownerDeviceID;
  std::string status;
  std::string capsRaw;
};

// A share that is unknown, belongs to another owner, has ended or covers a whole account yields no
// row under this condition, so the caller gets the same ErrNotFound in all four cases.
constexpr std::string_view kLiveDeviceShareOfOwner =
    "id = ? AND owner_account_id = ? AND owner_device_id IS NOT NULL AND owner_device_id <> '' "
    "AND status IN ('pending', 'accepted')";
// There is no status or device condition here, so an owner can clear grants of a share in any
// state.
constexpr std::string_view kShareOfOwner = "id = ? AND owner_account_id = ?";
// Without an owner condition this suits only callers that act for no particular account, as the
// clean-up of ended shares does.
constexpr std::string_view kShareByID = "id = ?";

// The where text is one of the three conditions above, and the arguments must match its ? marks in
// number and order: share id first, then the owner account where it is named.
template <typename... A>
base::Result<devTermShareFacts> readShareFacts(Exec& tx, std::string_view where, const A&... args) {
  auto row = tx.QueryRow(fmt::format("SELECT owner_account_id, grantee_account_id, owner_device_id, status, caps "
                                     "FROM cross_account_shares WHERE {}",
                                     where),
                         args...);
  if (!row) return base::Fail(base::Wrap(row.error(), "devterm share grant: read share"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return devTermShareFacts{.ownerAccountID = row->Text(0),
                           .granteeAccountID = row->Text(1),
                           .ownerDeviceID = std::string(ownerDeviceOf(*row, 2)),
                           .status = row->Text(3),
                           .capsRaw = row->Text(4)};
}

// The same two states are spelled out in SQL in kLiveDeviceShareOfOwner and deleteDisplaced. A new
// live state has to be added in all three places, or the sweep and the writes would disagree about
// which grants may stay.
bool liveStatus(std::string_view status) { return status == "pending" || status == "accepted"; }

// Writes the share's marker only when its presence changes.
base::Result<void> setMarker(Exec& tx, std::string_view shareID, std::string_view capsRaw, bool want,
                             base::Time now) {
  // want true adds the marker and false removes it. When the text already agrees, nothing is
  // written, so the share's updated_at does not move for a grant edit that leaves its caps alone.
  auto [text, changed] = shareCapsWith(capsRaw, sharecaps::CapDevTerm, want);
  if (!changed) return {};
  auto r = tx.Exec("UPDATE cross_account_shares SET caps = ?, updated_at = ? WHERE id = ?", text, rfc3339(now),
                   shareID);
  if (!r) return base::Fail(base::Wrap(r.error(), "devterm share grant: write caps marker"));
  return {};
}

// Rows of the device and grantee that belong to a share which ended or is
// gone: they would block the pair's new grant.
base::Result<std::vector<DevTermShareGrant>> deleteDisplaced(Exec& tx, std::string_view shareID,
                                                             std::string_view deviceID,
                                                             std::string_view granteeAccountID) {
  // NOT IN covers both an ended share and one whose row is gone. The given share's own grant is
  // left out, so an edit does not delete the row it is about to change. A grant of another live
  // share stays, and a uniqueness clash with it surfaces in insertGrant as ErrDuplicate.
  TRY_ASSIGN(rows, listGrants(tx,
                              "WHERE device_id = ? AND grantee_account_id = ? AND share_id <> ? "
                              "AND share_id NOT IN (SELECT id FROM cross_account_shares "
                              "WHERE status IN ('pending', 'accepted'))",
                              deviceID, granteeAccountID, shareID));
  // Deleting by the keys just listed, instead of repeating the condition, makes the returned rows
  // exactly the ones removed.
  for (const auto& g : rows) {
    auto d = tx.Exec("DELETE FROM devterm_share_grants WHERE share_id = ? AND device_id = ?", g.ShareID, g.DeviceID);
    if (!d) return base::Fail(base::Wrap(d.error(), "devterm share grant: delete displaced row"));
  }
  return rows;
}

// The end of a timed grant: fixed once the share is accepted.
std::optional<std::int64_t> untilFor(const DevTermShareGrantSpec& spec, bool accepted, base::Time now) {
  // Example: a share accepted at 1780000000 with DurationSec 3600 ends at 1780003600. While the
  // share is pending the result is absent and stored as NULL, so time spent waiting for acceptance
  // does not use up the grant.
  if (spec.Never || !accepted) return std::nullopt;
  return now.Unix() + spec.DurationSec;
}

base::Result<void> insertGrant(Exec& tx, std::string_view shareID, std::string_view deviceID,
                               std::string_view granteeAccountID, const DevTermShareGrantSpec& spec, bool accepted,
                               std::string_view actor, base::Time now) {
  // The first revision is the write time in microseconds: 1780000000 seconds gives
  // 1780000000000000. Edits add 1, so a grant created again later starts above the revisions of
  // the one it replaces, as long as the clock moves forward.
  const std::int64_t micros = now.UnixNano() / 1000;
  // The literal '' and NULL in the values stand for hold and expire_audited_at: a new grant starts
  // in force and unaudited. The other thirteen columns are bound in the order of kGrantCols. A
  // clock at or before the epoch still gives revision 1, because 0 means "no grant" to
  // SetDevTermShareGrant.
  auto r = tx.Exec(fmt::format("INSERT INTO devterm_share_grants ({}) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, NULL, ?, ?)",
                               kGrantCols),
                   shareID, deviceID, granteeAccountID, spec.ShellUser, spec.Never, spec.DurationSec,
                   untilFor(spec, accepted, now), now.Unix(), spec.Dedicated, spec.OwnerUserAck,
                   micros > 0 ? micros : std::int64_t{1}, termgwFixed(now), actor);
  if (!r) {
    // Told apart from other failures so that the caller can report an existing grant instead of a
    // storage error.
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "insert devterm share grant"));
  }
  return {};
}

// Lists the share's grants by device and deletes them.
base::Result<std::vector<DevTermShareGrant>> deleteGrantsOfShare(Exec& tx, std::string_view shareID) {
  // The rows must be read before the delete, since they are the caller's only record of what was
  // removed.
  TRY_ASSIGN(rows, listGrants(tx, "WHERE share_id = ? ORDER BY device_id", shareID));
  if (auto d = tx.Exec("DELETE FROM devterm_share_grants WHERE share_id = ?", shareID); !d) {
    return base::Fail(base::Wrap(d.error(), "delete devterm share grants for share"));
  }
  return rows;
}

// A plain read outside a transaction: a standby copy without the table
// has no grants.
base::Result<std::vector<DevTermShareGrant>> orNoGrants(base::Result<std::vector<DevTermShareGrant>> r) {
  // Only the missing table turns into an empty list; other errors pass through, so a failed read
  // is not taken for "no grants".
  if (!r && isMissingTable(r.error())) return std::vector<DevTermShareGrant>{};
  return r;
}

}  // namespace

// A missing table and a missing row both end as ErrNotFound, so the caller needs no separate case
// for an older standby copy.
base::Result<DevTermShareGrant> DevTermShareGrantOps::GetDevTermShareGrant(const base::Context& ctx,
                                                                           std::string_view shareID,
                                                                           std::string_view deviceID) {
  auto g = core().withRead(ctx, [&](Exec& db) { return getGrant(db, shareID, deviceID); });
  if (!g && isMissingTable(g.error())) return base::Fail(ErrNotFound);
  return g;
}

// The inner join drops a grant whose share row is gone. Status, hold and expiry are not filtered:
// a held, expired or ended grant is still returned, and the caller has to judge access from the
// fields.
base::Result<DevTermShareGrantForViewer> DevTermShareGrantOps::GetDevTermShareGrantForViewer(
    const base::Context& ctx, std::string_view deviceID, std::string_view granteeAccountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(fmt::format("SELECT {}, cas.status, cas.owner_account_id, cas.grantee_account_id, "
                                   "cas.owner_device_id, cas.caps FROM devterm_share_grants g "
                                   "JOIN cross_account_shares cas ON cas.id = g.share_id "
                                   "WHERE g.device_id = ? AND g.grantee_account_id = ?",
                                   prefixCols("g", kGrantCols)),
                       deviceID, granteeAccountID);
  });
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get devterm share grant for viewer"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  TRY_ASSIGN(g, scanGrant(*row));
  // The joined columns follow the grant's fifteen: index 15 is the share's status, 16 its owner,
  // 17 its grantee, 18 its owner device and 19 its caps.
  constexpr std::size_t s = kGrantColCount;
  // The grantee and owner device come from the share row, not from the grant, so the caller can
  // compare them with the copies inside Grant and notice a mismatch.
  return DevTermShareGrantForViewer{.Grant = std::move(g),
                                    .ShareStatus = row->Text(s),
                                    .OwnerAccountID = row->Text(s + 1),
                                    .GranteeAccountID = row->Text(s + 2),
                                    .OwnerDeviceID = std::string(ownerDeviceOf(*row, s + 3)),
                                    .DevTermCap = shareCapsHas(row->TextView(s + 4), sharecaps::CapDevTerm)};
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::ListDevTermShareGrantsForDevice(
    const base::Context& ctx, std::string_view deviceID) {
  return orNoGrants(core().withRead(ctx, [&](Exec& db) {
    return listGrants(db, "WHERE device_id = ? ORDER BY grantee_account_id, share_id", deviceID);
  }));
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::ListDevTermShareGrantsForGrantee(
    const base::Context& ctx, std::string_view granteeAccountID) {
  return orNoGrants(core().withRead(ctx, [&](Exec& db) {
    return listGrants(db, "WHERE grantee_account_id = ? ORDER BY device_id, share_id", granteeAccountID);
  }));
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::ListAllDevTermShareGrants(
    const base::Context& ctx) {
  return orNoGrants(
      core().withRead(ctx, [&](Exec& db) { return listGrants(db, "ORDER BY device_id, grantee_account_id"); }));
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::ListDevTermShareGrantsExpireUnaudited(
    const base::Context& ctx, base::Time now) {
  return orNoGrants(core().withRead(ctx, [&](Exec& db) {
    // The end itself counts as expired: a grant with until_unix 1780003600 is listed from that
    // second on. Grants of pending shares have no end and are skipped.
    // MarkDevTermShareGrantExpireAudited repeats these conditions, so the two must stay in step.
    return listGrants(db,
                      "WHERE never = 0 AND until_unix IS NOT NULL AND until_unix <= ? AND expire_audited_at IS NULL "
                      "ORDER BY until_unix, share_id",
                      now.Unix());
  }));
}

base::Result<DevTermShareGrantWrite> DevTermShareGrantOps::CreateShareWithDevTermGrant(
    const base::Context& ctx, const CrossAccountShareRow& share, const DevTermShareGrantSpec& spec,
    std::string_view actor, base::Time now) {
  // A grant is keyed by a device, and a whole-account share names none.
  if (share.OwnerDeviceID.empty()) return base::Fail(ErrDevTermGrantNeedsDeviceShare);
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<DevTermShareGrantWrite> {
    // The share is const, so the marker goes into a copy of its caps.
    auto caps = share.Caps;
    caps.emplace_back(sharecaps::CapDevTerm);  // stored as a set
    TRY(insertShareRow(tx, caps, share));
    DevTermShareGrantWrite w;
    // Must come before the insert, as a row left from an ended share of the same device and
    // grantee would block it.
    TRY_ASSIGN(displaced, deleteDisplaced(tx, share.ID, share.OwnerDeviceID, share.GranteeAccountID));
    w.Displaced = std::move(displaced);
    // An already accepted share starts the clock at once; with another status a timed grant gets
    // no end yet.
    TRY(insertGrant(tx, share.ID, share.OwnerDeviceID, share.GranteeAccountID, spec, share.Status == "accepted",
                    actor, now));
    // Reading the row back gives the caller the stored revision and end, which are computed inside
    // insertGrant. Prev stays absent because the row is new.
    TRY_ASSIGN(cur, getGrant(tx, share.ID, share.OwnerDeviceID));
    w.Cur = std::move(cur);
    return w;
  });
}

// The order is: find the live share, clear rows that would block the pair, check the revision,
// write the grant, then restore the marker. All of it runs in one transaction, so the share state
// that decides the end time belongs to the same view as the write.
base::Result<DevTermShareGrantWrite> DevTermShareGrantOps::SetDevTermShareGrant(
    const base::Context& ctx, std::string_view shareID, std::string_view ownerAccountID, std::int64_t expectedRev,
    const DevTermShareGrantSpec& spec, bool setValidity, std::string_view actor, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<DevTermShareGrantWrite> {
    TRY_ASSIGN(share, readShareFacts(tx, kLiveDeviceShareOfOwner, shareID, ownerAccountID));
    const bool accepted = share.status == "accepted";
    DevTermShareGrantWrite w;
    TRY_ASSIGN(displaced, deleteDisplaced(tx, shareID, share.ownerDeviceID, share.granteeAccountID));
    w.Displaced = std::move(displaced);

    auto cur = getGrant(tx, shareID, share.ownerDeviceID);
    // Having no grant yet is a normal case here and leads to the insert; other read errors stop
    // the write.
    if (!cur && !base::Is(cur.error(), ErrNotFound)) return base::Fail(cur.error());
    // An absent grant counts as revision 0. Expecting 0 when a row exists, or a real revision when
    // the row is gone, is therefore a conflict just like a revision that moved.
    const std::int64_t curRev = cur ? cur->Rev : 0;
    if (expectedRev != curRev) return base::Fail(ErrVersionConflict);

    // Creation takes Never and DurationSec from the spec whatever setValidity says, since there is
    // no earlier validity to keep.
    if (!cur) {
      TRY(insertGrant(tx, shareID, share.ownerDeviceID, share.granteeAccountID, spec, accepted, actor, now));
    } else {
      w.Prev = *cur;
      // since_unix marks when the current shell user took effect: changing only dedicated or the
      // acknowledgement keeps the old time, and another shell user sets it to now.
      const std::int64_t since = spec.ShellUser == cur->ShellUser ? cur->SinceUnix : now.Unix();
      // With setValidity the end is counted anew from now: a grant ending at 1780003600, edited at
      // 1780001000 with 3600 seconds, ends at 1780004600. The audit mark is cleared so that the
      // new end can be audited too. Without it, the end and the mark stay as they were. Both forms
      // raise the revision by 1 and leave hold alone, so an edit does not release a held grant.
      auto up = setValidity
                    ? tx.Exec("UPDATE devterm_share_grants SET shell_user = ?, dedicated = ?, owner_user_ack = ?, "
                              "since_unix = ?, rev = rev + 1, updated_at = ?, updated_by = ?, never = ?, "
                              "duration_sec = ?, until_unix = ?, expire_audited_at = NULL "
                              "WHERE share_id = ? AND device_id = ? AND rev = ?",
                              spec.ShellUser, spec.Dedicated, spec.OwnerUserAck, since, termgwFixed(now), actor,
                              spec.Never, spec.DurationSec, untilFor(spec, accepted, now), shareID,
                              share.ownerDeviceID, cur->Rev)
                    : tx.Exec("UPDATE devterm_share_grants SET shell_user = ?, dedicated = ?, owner_user_ack = ?, "
                              "since_unix = ?, rev = rev + 1, updated_at = ?, updated_by = ? "
                              "WHERE share_id = ? AND device_id = ? AND rev = ?",
                              spec.ShellUser, spec.Dedicated, spec.OwnerUserAck, since, termgwFixed(now), actor,
                              shareID, share.ownerDeviceID, cur->Rev);
      if (!up) return base::Fail(base::Wrap(up.error(), "update devterm share grant"));
    }
    // Done for edits as well as new grants: the sweep deletes a grant whose share lacks the
    // marker, so an edit also repairs a lost one.
    TRY(setMarker(tx, shareID, share.capsRaw, true, now));
    TRY_ASSIGN(after, getGrant(tx, shareID, share.ownerDeviceID));
    w.Cur = std::move(after);
    return w;
  });
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::ClearDevTermShareGrant(
    const base::Context& ctx, std::string_view shareID, std::string_view ownerAccountID, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::vector<DevTermShareGrant>> {
    // Proves that the share belongs to the owner before anything is deleted; otherwise the call
    // ends with ErrNotFound.
    TRY_ASSIGN(share, readShareFacts(tx, kShareOfOwner, shareID, ownerAccountID));
    TRY_ASSIGN(gone, deleteGrantsOfShare(tx, shareID));
    // The caps text read above is still current, because the delete touches only the grants table.
    // The marker is removed even when the share had no grant rows.
    TRY(setMarker(tx, shareID, share.capsRaw, false, now));
    return gone;
  });
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::ClearDevTermShareGrantsForEndedShare(
    const base::Context& ctx, std::string_view shareID, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::vector<DevTermShareGrant>> {
    // A share that is gone is accepted, because its grants still need deleting; other read errors
    // stop the call.
    auto share = readShareFacts(tx, kShareByID, shareID);
    if (!share && !base::Is(share.error(), ErrNotFound)) return base::Fail(share.error());
    // Checked in the same transaction as the delete, so a share that is live at this point keeps
    // its grants.
    if (share && liveStatus(share->status)) return base::Fail(ErrVersionConflict);
    TRY_ASSIGN(gone, deleteGrantsOfShare(tx, shareID));
    // With the share row gone there is no caps text left to change.
    if (share) TRY(setMarker(tx, shareID, share->capsRaw, false, now));
    return gone;
  });
}

base::Result<DevTermShareGrant> DevTermShareGrantOps::SetDevTermShareGrantHold(const base::Context& ctx,
                                                                               std::string_view shareID,
                                                                               std::string_view ownerAccountID,
                                                                               std::string_view hold,
                                                                               std::string_view actor,
                                                                               base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<DevTermShareGrant> {
    TRY_ASSIGN(share, readShareFacts(tx, kLiveDeviceShareOfOwner, shareID, ownerAccountID));
    // The revision is left alone, so holding or restoring a grant does not turn an owner's edit
    // based on the current revision into a conflict.
    auto up = tx.Exec(
        "UPDATE devterm_share_grants SET hold = ?, updated_at = ?, updated_by = ? "
        "WHERE share_id = ? AND device_id = ?",
        hold, termgwFixed(now), actor, shareID, share.ownerDeviceID);
    if (!up) return base::Fail(base::Wrap(up.error(), "set devterm share grant hold"));
    // The share exists at this point, so zero changed rows means it has no grant for its device.
    if (up->RowsAffected == 0) return base::Fail(ErrNotFound);
    return getGrant(tx, shareID, share.ownerDeviceID);
  });
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::HoldDevTermShareGrantsOnDetachedDevices(
    const base::Context& ctx, std::string_view actor, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::vector<DevTermShareGrant>> {
    // Rows that already carry a hold are skipped, so repeated runs do not move their updated_at
    // and the result lists just the grants held by this call.
    TRY_ASSIGN(due, listGrants(tx,
                               "WHERE hold = '' AND device_id IN (SELECT id FROM devices WHERE detached_at IS NOT NULL) "
                               "ORDER BY device_id, grantee_account_id"));
    // Formatted once, so the grants held in one run share the same timestamp.
    const std::string at = termgwFixed(now);
    std::vector<DevTermShareGrant> held;
    held.reserve(due.size());
    for (const auto& g : due) {
      auto up = tx.Exec(
          "UPDATE devterm_share_grants SET hold = 'detach', updated_at = ?, updated_by = ? "
          "WHERE share_id = ? AND device_id = ?",
          at, actor, g.ShareID, g.DeviceID);
      if (!up) return base::Fail(base::Wrap(up.error(), "hold devterm share grant"));
      // Read back so that the caller gets the new hold, time and actor instead of the values
      // listed before the update.
      TRY_ASSIGN(after, getGrant(tx, g.ShareID, g.DeviceID));
      held.push_back(std::move(after));
    }
    return held;
  });
}

base::Result<std::vector<DevTermShareGrant>> DevTermShareGrantOps::DeleteOrphanDevTermShareGrants(
    const base::Context& ctx) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::vector<DevTermShareGrant>> {
    // Rows are judged in place and only orphans are copied out: the sweep
    // reads every grant at every tick and nearly all of them stay. Shares
    // mostly repeat a few capability texts, so each text is parsed once.
    std::map<std::string, bool, std::less<>> markerOf;
    // The map's transparent comparison lets find take the view directly; a string key is built
    // only for a text not met before.
    auto hasMarker = [&](std::string_view caps) {
      if (auto it = markerOf.find(caps); it != markerOf.end()) return it->second;
      const bool has = shareCapsHas(caps, sharecaps::CapDevTerm);
      markerOf.emplace(caps, has);
      return has;
    };
    std::vector<DevTermShareGrant> orphans;
    // Keeps the error of a bad row apart from a failure of the query itself, so each gets its own
    // message below.
    std::optional<base::Error> scanErr;
    constexpr std::size_t s = kGrantColCount;
    // The left join keeps grants whose share is gone. The extra columns start at 15: share exists,
    // status, caps, owner device, grantee, and device exists at 20. The owner device has no
    // COALESCE because ownerDeviceOf must still tell NULL from ''.
    auto read = tx.QueryEach(
        fmt::format("SELECT {}, cas.id IS NOT NULL, COALESCE(cas.status, ''), COALESCE(cas.caps, '[]'), "
                    "cas.owner_device_id, COALESCE(cas.grantee_account_id, ''), "
                    "EXISTS (SELECT 1 FROM devices d WHERE d.id = g.device_id) "
                    "FROM devterm_share_grants g LEFT JOIN cross_account_shares cas ON cas.id = g.share_id "
                    "ORDER BY g.device_id, g.grantee_account_id",
                    prefixCols("g", kGrantCols)),
        {}, [&](const RowView& r) -> base::Result<void> {
          const std::string_view deviceID = r.TextView(1);
          // One failed test is enough. Example: a grant for d1 whose share now has a NULL owner
          // device compares "" with "d1" and is an orphan, even if the share is accepted and holds
          // the marker.
          const bool orphan = r.Int(s) == 0                                  // share gone
                              || !liveStatus(r.TextView(s + 1))              // share ended
                              || !hasMarker(r.TextView(s + 2))               // marker lost
                              || r.Int(s + 5) == 0                           // no device row at all
                              || ownerDeviceOf(r, s + 3) != deviceID         // another or no device
                              || r.TextView(s + 4) != r.TextView(2);         // another grantee
          if (!orphan) {
            // Rows that stay are not copied, but their updated_at is still checked, so an
            // unreadable time fails the sweep whether or not the row is an orphan.
            if (auto up = grantUpdatedAt(r, 0); !up) scanErr = up.error();
            return scanErr ? base::Fail(*scanErr) : base::Result<void>{};
          }
          auto g = scanGrant(r);
          if (!g) {
            scanErr = g.error();
            return base::Fail(g.error());
          }
          orphans.push_back(std::move(*g));
          return {};
        });
    // Looked at before the query result, so that a bad row is reported as a scan failure and not
    // as a failed listing.
    if (scanErr) return base::Fail(base::Wrap(*scanErr, "scan devterm share grant for orphan sweep"));
    if (!read) return base::Fail(base::Wrap(read.error(), "list devterm share grants for orphan sweep"));
    // Deletion waits until the read has finished, so the table is not changed while its rows are
    // still being walked.
    for (const auto& g : orphans) {
      auto d = tx.Exec("DELETE FROM devterm_share_grants WHERE share_id = ? AND device_id = ?", g.ShareID, g.DeviceID);
      if (!d) return base::Fail(base::Wrap(d.error(), "delete orphan devterm share grant"));
    }
    return orphans;
  });
}

base::Result<bool> DevTermShareGrantOps::MarkDevTermShareGrantExpireAudited(const base::Context& ctx,
                                                                            std::string_view shareID,
                                                                            std::string_view deviceID,
                                                                            std::int64_t untilUnix, base::Time now) {
  // A single conditional UPDATE does both the check and the mark, so no transaction is opened
  // around it.
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The end must equal the one the caller saw. If the owner moved it from 1780003600 to
    // 1780004600 in between, a call with the old value changes nothing and returns false, leaving
    // the new end to be audited in its turn.
    return db.Exec(
        "UPDATE devterm_share_grants SET expire_audited_at = ? WHERE share_id = ? AND device_id = ? AND never = 0 "
        "AND until_unix = ? AND until_unix <= ? AND expire_audited_at IS NULL",
        now.Unix(), shareID, deviceID, untilUnix, now.Unix());
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "mark devterm share grant expire audited"));
  // A repeated call finds expire_audited_at already set and gets false, so a caller can use true
  // as the sign that this expiry is its own to record.
  return r->RowsAffected == 1;
}

base::Result<void> DevTermShareGrantOps::DeleteDevTermViewerRowsForDevice(const base::Context& ctx,
                                                                          std::string_view deviceID,
                                                                          std::string_view viewerAccountID) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // A table name cannot be bound to a ? mark, so it is formatted in from the constant list,
    // while the two ids are bound. The tables are cleared in one transaction, and a table with no
    // matching rows is not an error.
    for (auto table : kDevTermViewerTables) {
      auto d = tx.Exec(fmt::format("DELETE FROM {} WHERE device_id = ? AND viewer_account_id = ?", table), deviceID,
                       viewerAccountID);
      if (!d) return base::Fail(base::Wrap(d.error(), fmt::format("delete {} rows for device viewer", table)));
    }
    return {};
  });
}

}  // namespace store
