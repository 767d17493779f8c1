// Last-seen stamps written behind.
//
// A device's last contact is recorded on nearly every request it makes;
// writing each one in its own transaction costs a disk flush per request.
// The writer accepts stamps in memory instead, keeps per device what the
// accepted stamps add up to, and writes them all in one transaction at
// most every second and when it stops. Until a stamp is written, every
// device read through Core::withDeviceRead merges it in, so no read shows
// an older contact than one already accepted. Losing the stamps of the
// last second in a crash is acceptable: they are best effort.
//
// What a run of stamps t1 … tn of one device adds up to is exactly what
// writing them one by one would have left: last_seen_at = tn, and
// online_since_at restarts at the latest tk (k ≥ 2) that comes more than
// kOnlineGap after t(k-1); without such a restart the rule is applied once,
// for t1, to the row as stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace store {

// A contact restarts the online stretch when the previous one is more than
// this much older.
inline constexpr std::chrono::seconds kOnlineGap{120};

// The accepted, unwritten stamps of one device. Times are kept in their
// stored text form (whole seconds), which is also how they compare.
struct StampRun {
  std::string First;     // t1
  std::string FirstGap;  // t1 - kOnlineGap
  std::string Last;      // tn
  std::string Restart;   // the latest restart among t2 … tn, or ""
};

// The stamp columns of one device row as a read returned them.
struct StampedRow {
  std::string_view ID;
  std::optional<base::Time>* LastSeenAt;
  std::optional<base::Time>* OnlineSinceAt;
};

// What writing the run would leave in a row that holds lastSeen and
// onlineSince.
void applyStampRun(const StampRun& run, std::optional<base::Time>& lastSeen, std::optional<base::Time>& onlineSince);

struct StampKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StampRuns = std::unordered_map<std::string, StampRun, StampKeyHash, std::equal_to<>>;

// The stamp columns of row Index of a listing with the unwritten stamps
// merged.
struct RowStamp {
  std::size_t Index = 0;
  std::optional<base::Time> LastSeenAt;
  std::optional<base::Time> OnlineSinceAt;
};

// The unwritten stamps over one immutable list of rows, as of a moment of
// the writer.
struct StampOverlay {
  std::uint64_t Seq = 0;      // batches finished
  std::uint64_t Changes = 0;  // changes accepted
  std::vector<RowStamp> Stamps;  // the rows that have unwritten stamps, by ascending Index
};

// The hash of a device id that the change log keeps with each change and
// that OverlaidRows::Hashes holds.
inline std::uint64_t stampIDHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The rows an overlay is laid over.
struct OverlaidRows {
  std::size_t Size = 0;
  std::function<std::string_view(std::size_t)> IDAt;
  // The row of the device, if it is one of the rows.
  std::function<std::optional<std::size_t>(std::string_view)> IndexOf;
  // The stampIDHash of every row's id, ascending (empty: not known). A
  // change whose hash is not among them is of none of the rows, which
  // spares most changes of a large fleet the look-up by id.
  std::span<const std::uint64_t> Hashes;
  // The stampIDHash of row i's id, by row (empty: not known). A row whose
  // hash no unwritten stamp shares is passed over without a look-up by id.
  std::span<const std::uint64_t> RowHashes;
  // Row i's stamp columns as stored (Index set to i).
  std::function<RowStamp(std::size_t)> Stored;
};

class StampWriter {
 public:
  // Writes one batch of runs in one transaction. beforeCommit runs right
  // before the COMMIT (the writer passes a no-op).
  using WriteFn = std::function<base::Result<void>(const StampRuns& runs,
                                                    const std::function<void()>& beforeCommit)>;

  // Starts the background writer, which writes at most every `every`.
  StampWriter(WriteFn write, std::chrono::milliseconds every);
  ~StampWriter();
  StampWriter(const StampWriter&) = delete;
  StampWriter& operator=(const StampWriter&) = delete;

  // Accepts the contact of device id at t. After Stop, a stamp is dropped.
  void Accept(std::string_view id, base::Time t);
  // Writes every stamp accepted so far, now; a failed write drops them.
  void Flush();
  // Writes what is left and ends the background writer. Idempotent.
  void Stop();

  // Reads of device rows: BeginRead before the read, then Patch with its
  // result. Patch merges the unwritten stamps (those of a batch being
  // written included: a run merged into a row that already holds it
  // leaves the row as it is) into the rows and returns true, or returns
  // false, touching nothing, when a batch was finished since BeginRead:
  // the read may predate that batch's commit, and must be done again.
  // Neither call waits for a batch.
  std::uint64_t BeginRead();
  bool Patch(std::uint64_t seen, std::span<const StampedRow> rows);
  // Patch's merge for rows the caller does not change: fn(i, batch, pending)
  // for each of the n rows (idAt(i) its id) that has unwritten stamps, with
  // the run of the batch being written and the run accepted since (either
  // may be null; apply batch first). False, calling nothing, as for Patch.
  template <typename IdAt, typename Fn>
  bool Visit(std::uint64_t seen, std::size_t n, IdAt&& idAt, Fn&& fn) {
    std::lock_guard lk(mu_);
    if (seq_ != seen) return false;
    if (inflight_.empty() && pending_.empty()) return true;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view id = idAt(i);
      const StampRun* batch = nullptr;
      const StampRun* pending = nullptr;
      if (auto it = inflight_.find(id); it != inflight_.end()) batch = &it->second;
      if (auto it = pending_.find(id); it != pending_.end()) pending = &it->second;
      if (batch || pending) fn(i, batch, pending);
    }
    return true;
  }
  // The overlay of rows read after BeginRead returned seen: prev itself
  // when nothing was accepted since it was made, prev with only the rows
  // changed since then recomputed, or (no usable prev) one made row by row.
  // prev must be an overlay of the same rows (or null). Null, touching
  // nothing, when a batch was finished since BeginRead, as for Patch.
  std::shared_ptr<const StampOverlay> Overlay(std::uint64_t seen, const std::shared_ptr<const StampOverlay>& prev,
                                              const OverlaidRows& rows);

 private:
  // The row's stamps with the batch and the pending run laid over them, if
  // either has the device. Holds mu_.
  std::optional<RowStamp> stampOf(const OverlaidRows& rows, std::size_t i, std::string_view id) const;

  void loop(std::stop_token st, std::chrono::milliseconds every);

  // The filter of the ids with unwritten stamps: a bit per hash value
  // (stampIDHash, cut to kFilterBits), set for every id of pending_ and
  // inflight_. A clear bit means no stamp of that id; a set one, maybe.
  // Hold mu_.
  static constexpr std::size_t kFilterBits = std::size_t{1} << 18;  // 32 KiB
  void markStamped(std::uint64_t hash) { stamped_[(hash % kFilterBits) / 64] |= bitOf(hash); }
  bool mayBeStamped(std::uint64_t hash) const { return (stamped_[(hash % kFilterBits) / 64] & bitOf(hash)) != 0; }
  static std::uint64_t bitOf(std::uint64_t hash) { return std::uint64_t{1} << (hash % 64); }

  WriteFn write_;
  std::mutex flush_mu_;  // one batch at a time
  std::mutex mu_;        // guards everything below
  // Counts the finished batches; changed under mu_, read by BeginRead
  // without it (every read of the stores asks for it).
  std::atomic<std::uint64_t> seq_{0};
  // Accepted since the batch under way (if any) was taken.
  StampRuns pending_;
  // The batch being written.
  StampRuns inflight_;
  // Counts the accepted stamps that changed a run.
  std::uint64_t changes_ = 0;
  // The devices of changes log_from_+1 … changes_, in order. The views are
  // keys of pending_ or inflight_, whose entries live until the batch that
  // holds them finishes; the log is cleared then. Taking a batch changes
  // no merged row (the batch is what was pending), so it is not a change.
  struct logEntry {
    std::uint64_t hash;  // stampIDHash of id
    std::string_view id;
  };
  std::vector<logEntry> log_;
  std::uint64_t log_from_ = 0;
  std::vector<std::uint64_t> stamped_ = std::vector<std::uint64_t>(kFilterBits / 64);
  bool stopped_ = false;

  // The nodes of written runs, kept for the contacts of the next batches:
  // a run's id and times are about the same sizes from one batch to the
  // next, so a contact refills a node (its strings keep their storage)
  // instead of allocating five blocks that the writer frees a second
  // later. At most kSpareRuns are kept (under 2 MiB); a batch's other
  // nodes are freed.
  static constexpr std::size_t kSpareRuns = 4096;
  StampRuns::node_type takeSpare();
  void giveSpare(StampRuns::node_type node);
  std::mutex spare_mu_;  // guards spare_; never held with mu_
  std::vector<StampRuns::node_type> spare_;
  // The nodes a finished batch hands back, between mu_ and spare_mu_.
  // Used by Flush alone (under flush_mu_).
  std::vector<StampRuns::node_type> handing_back_;
  std::jthread thread_;
};

}  // namespace store
