// Disconnect episodes shipped by agents: one row per reporting device and
// agent-chosen episode id, updated in place when the same episode is shipped again. The table
// has no foreign keys: a device's episodes are removed explicitly when it
// is revoked or deleted (deleteDisconnectEpisodesForDevice).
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

struct DisconnectEpisodeRow {
  std::string ID;
  std::string AccountID;
  std::string ReporterDeviceID;
  std::optional<std::string> PeerDeviceID;  // absent: the coordinator link, or an unresolved peer
  std::string Subject;
  base::Time StartedAt;
  std::optional<base::Time> EndedAt;  // absent while the episode is open
  std::int64_t DurationSec = 0;
  bool Recovered = false;
  std::string Trigger;
  std::string RecoveryNote;
  std::string SamplesJSON = "[]";  // passed through unparsed
  base::Time ReportedAt;
};

struct DisconnectEpisodeFilter {
  std::string DeviceID;  // empty: any; else reported by or about this device
  base::Time Since;      // zero: no lower bound; else started at or after it
};

// One episode: an id is the agent's own, so it names an episode of its
// reporting device only; two devices may ship the same id.
struct DisconnectEpisodeKey {
  std::string_view ReporterDeviceID;
  std::string_view ID;
};

// A place in the list order (open episodes first, newest start first, then
// the id and the reporter): just after the episode with this state, start,
// id and reporter. The start is the stored text, compared as text like the
// list order does.
struct DisconnectListKey {
  bool Open = true;
  std::string StartedAt;
  std::string ID;
  std::string ReporterDeviceID;
};

// One stretch of the list: its first Open rows are open episodes, the rest
// closed ones; Last is the key of its last row (only when Rows is not empty).
struct DisconnectEpisodeChunk {
  std::vector<DisconnectEpisodeRow> Rows;
  std::size_t Open = 0;
  DisconnectListKey Last;
};

// The condition fragment (each part starting with " AND ") and its
// arguments for an account (empty: any) and a filter.
struct DisconnectWhere {
  std::string sql;
  std::vector<std::string> args;
};
DisconnectWhere buildDisconnectWhere(std::string_view accountID, const DisconnectEpisodeFilter& f);

// Removes every episode the device reported or that names it as the peer,
// on the caller's connection or transaction.
base::Result<void> deleteDisconnectEpisodesForDevice(Exec& db, std::string_view deviceID);

class DisconnectEpisodeOps : protected Family {
 public:
  // Inserts the episode, or updates its end, duration, recovery, note,
  // samples and report time when the reporter already holds the id under
  // the same account. Ids are the reporter's own: another device's episode
  // of the same id is a row of its own and is never touched.
  base::Result<void> UpsertDisconnectEpisode(const base::Context& ctx, const DisconnectEpisodeRow& row);
  // Open episodes first, then newest start first. A limit above 0 pages
  // with the offset; otherwise every match is returned.
  base::Result<std::vector<DisconnectEpisodeRow>> ListDisconnectEpisodesFiltered(const base::Context& ctx,
                                                                                 std::string_view accountID,
                                                                                 const DisconnectEpisodeFilter& f,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset);
  base::Result<std::vector<DisconnectEpisodeRow>> ListAllDisconnectEpisodesFiltered(const base::Context& ctx,
                                                                                    const DisconnectEpisodeFilter& f,
                                                                                    std::int64_t limit,
                                                                                    std::int64_t offset);
  // Up to limit (at least 1) matches in list order after the key, or from
  // the top without one. A walk from key to key visits every episode that
  // keeps its place for the whole walk exactly once, however many others
  // arrive, close or go meanwhile; each step starts at its place in the
  // list index instead of counting rows from the top.
  base::Result<DisconnectEpisodeChunk> ListDisconnectEpisodesAfter(const base::Context& ctx,
                                                                   std::string_view accountID,
                                                                   const DisconnectEpisodeFilter& f,
                                                                   const std::optional<DisconnectListKey>& after,
                                                                   std::int64_t limit);
  base::Result<std::int64_t> CountDisconnectEpisodes(const base::Context& ctx, std::string_view accountID,
                                                     const DisconnectEpisodeFilter& f);
  base::Result<std::int64_t> CountAllDisconnectEpisodes(const base::Context& ctx, const DisconnectEpisodeFilter& f);
  // The account's episodes in list order; a limit of 0 or below means 200.
  base::Result<std::vector<DisconnectEpisodeRow>> ListDisconnectEpisodesByAccount(const base::Context& ctx,
                                                                                  std::string_view accountID,
                                                                                  std::int64_t limit);
  // ErrNotFound unless the episode exists under that account.
  base::Result<DisconnectEpisodeRow> GetDisconnectEpisode(const base::Context& ctx, DisconnectEpisodeKey key,
                                                          std::string_view accountID);
  // The account that holds the episode, or ErrNotFound.
  base::Result<std::string> DisconnectEpisodeOwner(const base::Context& ctx, DisconnectEpisodeKey key);
  // ErrNotFound unless that episode of that account was deleted; another
  // device's episode of the same id stays.
  base::Result<void> DeleteDisconnectEpisode(const base::Context& ctx, DisconnectEpisodeKey key,
                                             std::string_view accountID);
  base::Result<void> DeleteDisconnectEpisodesForAccount(const base::Context& ctx, std::string_view accountID);
  base::Result<void> DeleteDisconnectEpisodesForDevice(const base::Context& ctx, std::string_view deviceID);
  // Deletes every episode, open or not, that started before the cutoff.
  base::Result<void> PruneDisconnectEpisodes(const base::Context& ctx, base::Time cutoff);
  // Keeps of the episodes the device reported its newest (by start) while
  // they are at most `keep` and their texts and samples at most maxBytes
  // in all; deletes the rest.
  base::Result<void> TrimDeviceDisconnectEpisodes(const base::Context& ctx, std::string_view reporterDeviceID,
                                                  std::int64_t keep, std::int64_t maxBytes);

 protected:
  ~DisconnectEpisodeOps() = default;

 private:
  base::Result<std::vector<DisconnectEpisodeRow>> listFiltered(const base::Context& ctx, std::string_view accountID,
                                                               const DisconnectEpisodeFilter& f, std::int64_t limit,
                                                               std::int64_t offset, std::string_view what);
  base::Result<std::int64_t> count(const base::Context& ctx, std::string_view accountID,
                                   const DisconnectEpisodeFilter& f, std::string_view what);
};

}  // namespace store
