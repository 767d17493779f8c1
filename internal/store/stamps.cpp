// The last-seen stamp writer: stamps gathered in memory and flushed in
// batches by a background thread.
#include "internal/store/stamps.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "internal/base/threadname.h"
#include "internal/store/frame.h"

namespace store {

namespace {

// The change log's bound: while a batch is slow to finish, a reader whose
// overlay is older than the log makes its overlay row by row again.
constexpr std::size_t kMaxChangeLog = 65536;

std::optional<base::Time> parsed(const std::string& text) {
  auto t = parseAnyTime(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void applyStampRun(const StampRun& run, std::optional<base::Time>& lastSeen, std::optional<base::Time>& onlineSince) {
  if (!run.Restart.empty()) {
    onlineSince = parsed(run.Restart);
  } else if (!onlineSince || !lastSeen || rfc3339Sec(*lastSeen) < run.FirstGap) {
    onlineSince = parsed(run.First);
  }
  lastSeen = parsed(run.Last);
}

StampWriter::StampWriter(WriteFn write, std::chrono::milliseconds every)
    : write_(std::move(write)), thread_([this, every](std::stop_token st) {
        base::NameThisThread("stamps");
        loop(st, every);
      }) {}

StampWriter::~StampWriter() { Stop(); }

void StampWriter::loop(std::stop_token st, std::chrono::milliseconds every) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, st, every, [] { return false; });
    }
    Flush();
  }
}

StampRuns::node_type StampWriter::takeSpare() {
  std::lock_guard lk(spare_mu_);
  if (spare_.empty()) return {};
  StampRuns::node_type node = std::move(spare_.back());
  spare_.pop_back();
  return node;
}

void StampWriter::giveSpare(StampRuns::node_type node) {
  std::lock_guard lk(spare_mu_);
  if (spare_.size() < kSpareRuns) spare_.push_back(std::move(node));
}

void StampWriter::Accept(std::string_view id, base::Time t) {
  // A device is seen about once per batch, so the run its contact starts
  // is made here, before the lock, and the lock is held for the look-up
  // and the link alone. The node is one a written batch left when there
  // is one; else the maker, which keeps its buckets from one contact to
  // the next, makes it.
  StampRuns::node_type made = takeSpare();
  if (made.empty()) {
    static thread_local StampRuns maker;
    made = maker.extract(maker.emplace(std::string(id), StampRun{}).first);
  } else {
    made.key().assign(id);
  }
  StampRun& fresh = made.mapped();
  fresh.First.clear();
  t.AppendRFC3339(fresh.First);
  fresh.FirstGap.clear();
  t.Add(-kOnlineGap).AppendRFC3339(fresh.FirstGap);
  fresh.Last = fresh.First;
  fresh.Restart.clear();
  const std::uint64_t hash = stampIDHash(id);
  // The node not linked, if the device has a run already: handed back
  // after the lock.
  StampRuns::node_type unused = [&]() -> StampRuns::node_type {
    std::lock_guard lk(mu_);
    if (stopped_) return {};
    auto linked = pending_.insert(std::move(made));
    auto it = linked.position;
    if (linked.inserted) {
      markStamped(hash);
    } else {
      StampRun& run = it->second;
      const StampRun& again = linked.node.mapped();
      if (run.Last < again.FirstGap) {
        run.Restart = again.First;
      } else if (run.Last == again.First) {
        return std::move(linked.node);  // another contact in the same second changes nothing
      }
      run.Last = again.First;
    }
    if (log_.size() >= kMaxChangeLog) {
      log_.clear();
      log_from_ = changes_;
    }
    ++changes_;
    log_.push_back(logEntry{hash, it->first});
    return std::move(linked.node);
  }();
  if (!unused.empty()) giveSpare(std::move(unused));
}

void StampWriter::Flush() {
  std::lock_guard flushing(flush_mu_);
  {
    std::lock_guard lk(mu_);
    if (pending_.empty()) return;
    inflight_.swap(pending_);
  }
  // Until the batch is dropped below, reads merge it in whether or not
  // their rows already hold it: a run applied twice leaves what it left
  // once (unless the clock went back by more than kOnlineGap within the
  // run). Readers never wait for the batch.
  (void)write_(inflight_, [] {});
  std::size_t room = 0;
  {
    std::lock_guard lk(spare_mu_);
    room = kSpareRuns - std::min(kSpareRuns, spare_.size());
  }
  {
    std::lock_guard lk(mu_);
    // A failed batch is dropped, like a failed direct write. A read that
    // began before this point may predate the COMMIT: the new sequence
    // makes it read again. Unlinking a node is cheaper than freeing it,
    // so the nodes kept cost this lock less than the rest.
    while (!inflight_.empty() && handing_back_.size() < room) {
      handing_back_.push_back(inflight_.extract(inflight_.begin()));
    }
    inflight_.clear();
    seq_.fetch_add(1, std::memory_order_release);
    // Every overlay made before is of an older sequence now.
    log_.clear();
    log_from_ = changes_;
    // The filter forgets the batch's ids, but for those accepted again
    // since it was taken.
    std::fill(stamped_.begin(), stamped_.end(), 0);
    for (const auto& [id, run] : pending_) markStamped(stampIDHash(id));
  }
  std::lock_guard lk(spare_mu_);
  for (auto& node : handing_back_) {
    if (spare_.size() >= kSpareRuns) break;
    spare_.push_back(std::move(node));
  }
  handing_back_.clear();
}

void StampWriter::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  Flush();
  std::lock_guard lk(mu_);
  stopped_ = true;
}

std::uint64_t StampWriter::BeginRead() {
  // Acquire: a read begun after this sees the batches counted in it.
  return seq_.load(std::memory_order_acquire);
}

bool StampWriter::Patch(std::uint64_t seen, std::span<const StampedRow> rows) {
  return Visit(
      seen, rows.size(), [&](std::size_t i) { return rows[i].ID; },
      [&](std::size_t i, const StampRun* batch, const StampRun* pending) {
        if (batch) applyStampRun(*batch, *rows[i].LastSeenAt, *rows[i].OnlineSinceAt);
        if (pending) applyStampRun(*pending, *rows[i].LastSeenAt, *rows[i].OnlineSinceAt);
      });
}

std::optional<RowStamp> StampWriter::stampOf(const OverlaidRows& rows, std::size_t i, std::string_view id) const {
  auto batch = inflight_.find(id);
  auto pending = pending_.find(id);
  if (batch == inflight_.end() && pending == pending_.end()) return std::nullopt;
  RowStamp s = rows.Stored(i);
  s.Index = i;
  if (batch != inflight_.end()) applyStampRun(batch->second, s.LastSeenAt, s.OnlineSinceAt);
  if (pending != pending_.end()) applyStampRun(pending->second, s.LastSeenAt, s.OnlineSinceAt);
  return s;
}

std::shared_ptr<const StampOverlay> StampWriter::Overlay(std::uint64_t seen,
                                                         const std::shared_ptr<const StampOverlay>& prev,
                                                         const OverlaidRows& rows) {
  // The new overlay and its copy of prev (which nobody changes) are made
  // before the lock: every answer's listing asks for its overlay, and the
  // writer's lock is the one every answer's stamp takes too.
  auto next = std::make_shared<StampOverlay>();
  if (prev && prev->Seq == seen && seq_.load(std::memory_order_relaxed) == seen) next->Stamps = prev->Stamps;
  std::lock_guard lk(mu_);
  if (seq_ != seen) return nullptr;
  const bool current = prev && prev->Seq == seq_;
  if (current && prev->Changes == changes_) return prev;
  next->Seq = seq_;
  next->Changes = changes_;
  // Bringing prev up to date costs a lookup per change since it was made,
  // whichever account it was of; making the overlay row by row costs two
  // per row. In a large fleet most changes are of other accounts, and the
  // cheaper of the two is taken.
  // With the rows' id hashes at hand, a change of another account costs a
  // search among a few integers, far less than the two look-ups by id of
  // a row; without them, one look-up by id.
  const bool logged = current && prev->Changes >= log_from_;
  // With the rows' hashes by row, a row without a stamp costs one test of
  // the filter, cheaper still than a search per change.
  const bool filtered = !rows.RowHashes.empty();
  const std::size_t perRow = filtered ? 1 : rows.Hashes.empty() ? 2 : 8;
  if (logged && log_.size() - static_cast<std::size_t>(prev->Changes - log_from_) <= perRow * rows.Size) {
    // Only the devices changed since prev (copied above: current implies
    // prev->Seq == seen).
    auto& out = next->Stamps;
    for (auto k = static_cast<std::size_t>(prev->Changes - log_from_); k < log_.size(); ++k) {
      const logEntry& change = log_[k];
      if (!rows.Hashes.empty() && !std::binary_search(rows.Hashes.begin(), rows.Hashes.end(), change.hash)) continue;
      const auto i = rows.IndexOf(change.id);
      if (!i) continue;
      auto s = stampOf(rows, *i, change.id);
      if (!s) continue;
      auto at = std::lower_bound(out.begin(), out.end(), *i, [](const RowStamp& r, std::size_t x) { return r.Index < x; });
      if (at != out.end() && at->Index == *i) {
        *at = std::move(*s);
      } else {
        out.insert(at, std::move(*s));
      }
    }
    return next;
  }
  next->Stamps.clear();
  if (inflight_.empty() && pending_.empty()) return next;
  for (std::size_t i = 0; i < rows.Size; ++i) {
    if (filtered && !mayBeStamped(rows.RowHashes[i])) continue;
    if (auto s = stampOf(rows, i, rows.IDAt(i))) next->Stamps.push_back(std::move(*s));
  }
  return next;
}

}  // namespace store
