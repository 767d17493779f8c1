// Account listings shared by generation.
//
// The peer-list answers of an account all start from the same listing of
// its live devices. Reading it afresh for every answer costs a query over
// the whole account each time; instead the store keeps, per account, a
// generation that every write to the account's device rows moves, and
// hands out one immutable listing per generation. A listing is used only
// while its generation is current, so it is always what a fresh read
// would return at that moment.
//
// The generation moves from the database itself: temporary triggers on
// the writer connection (insert, delete, and an update that changes a
// column the listing reads) call back into the cache during the writing
// statement, whoever issues it — every table family, maintenance, raw
// SQL, a cascade from accounts. The first such call of a writer use makes
// the account's generation odd ("a write is under way": nothing of the
// account is cached or reused); when the writer use ends (after its
// COMMIT, still holding the writer) the generation becomes even again and
// the old listing is dropped. A listing is tagged with the even
// generation seen before its read: a write that commits while it is read
// moves the generation, so the listing is never taken for newer than it
// is. Reopen moves every account's generation the same way, and so does a
// commit from outside the writer (another process on the same file), which
// the triggers never see: a listing is asked for only once the core has
// found every commit made before the call (Core::CommitsSeen), else the
// rows are read afresh and kept nowhere. A stamp batch
// (stamps.h) is the one write that keeps the listings: while it commits,
// reads lay it over the rows held, and once committed its writer puts in
// place of each held listing one of the same rows with the stamp columns
// the batch wrote, in the same step that moves the generation, before it
// lets the writer go.
//
// A batch writes only the last-seen and online-since columns, so the rows
// of one read are shared by every listing made from them (and whatever is
// made once per rows, such as their encoded peer entries, lasts across
// batches): each listing keeps the stamp columns as written beside them,
// and a batch copies those two columns, never the rows. The last-seen
// stamps accepted but not yet written are laid on top as an overlay. The
// listing keeps the overlay it last made, so a call that finds no stamp
// accepted since takes it as it is, and one that finds a few recomputes
// only their rows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/store/sqlite.h"
#include "internal/store/stamps.h"

namespace store {

class ListedRows;

// The rows of one read, packed: each row's texts and lists back to back in
// one buffer shared by the rows, its times and flags beside them. A row as
// a record is over a kilobyte of mostly empty members whatever it holds; a
// listing keeps every account's rows for as long as they are current, so
// it keeps them in this form and makes a record only when one is asked
// for. A row with a member the store's reads never fill is kept whole
// beside the packed rows.
class ListedDevices {
 public:
  explicit ListedDevices(const std::vector<protocol::Device>& rows);
  ListedDevices(const ListedDevices&) = delete;
  ListedDevices& operator=(const ListedDevices&) = delete;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Row i's columns, as read.
  std::string_view ID(std::size_t i) const;
  std::string_view AgentSessionID(std::size_t i) const;
  bool Detached(std::size_t i) const { return (rows_[i].flags & kDetached) != 0; }
  bool FailoverCapable(std::size_t i) const { return (rows_[i].flags & kFailoverCapable) != 0; }
  std::optional<base::Time> LastSeenAt(std::size_t i) const;
  std::optional<base::Time> OnlineSinceAt(std::size_t i) const;
  // Row i as a record, as read.
  protocol::Device Device(std::size_t i) const;

 private:
  enum : std::uint32_t {
    kLastSeen = 1u << 0,
    kOnlineSince = 1u << 1,
    kDetached = 1u << 2,
    kEndpoint = 1u << 3,
    kVirtualIPv6 = 1u << 4,
    kExitNodeCandidate = 1u << 5,
    kDNSForwarderActive = 1u << 6,
    kAdvertiseEnabled = 1u << 7,
    kKeyExpiryDisabled = 1u << 8,
    kFailoverCapable = 1u << 9,
    kOwnAccount = 1u << 10,  // the account of the first row: not in the text
    kWhole = 1u << 11,       // kept whole in whole_ as well
  };
  struct row {
    std::size_t at = 0;  // where the row's text begins in text_
    std::uint32_t flags = 0;
    base::Time created, lastSeen, onlineSince, detached;
  };
  std::string account_;  // the first row's account
  std::string text_;
  std::vector<row> rows_;
  std::vector<std::pair<std::size_t, protocol::Device>> whole_;  // by row index, ascending
};

// An account's live devices as ListDevicesByAccountID returns them at the
// moment of the call: the shared rows of the current generation with the
// stamp columns written since they were read and the unwritten stamps laid
// over them.
struct AccountListing {
  // The rows as read, oldest first; shared by every holder, never changed.
  // Their stamp columns may be older than the listing's (LastSeenAt).
  std::shared_ptr<const ListedDevices> Rows;
  // The stamp columns of the rows that have unwritten stamps, by row
  // index in ascending order (null: none); shared, never changed.
  using Stamp = RowStamp;
  std::shared_ptr<const std::vector<Stamp>> Stamps;
  // The listing Rows belong to, for its index by id and the stamp columns
  // as written (null: none kept, the rows' own columns are current).
  std::shared_ptr<const ListedRows> Listed;

  std::size_t size() const { return Rows->size(); }
  // The row of the device id (none: not listed).
  std::optional<std::size_t> IndexOf(std::string_view id) const;
  // std::hash<std::string_view> of row i's id (stampIDHash), from the
  // listing's index when one is kept: ids looked up by it read the row's
  // text only when one has the same hash.
  std::uint64_t IDHash(std::size_t i) const;
  // The number of rows with unwritten stamps.
  std::size_t Stamped() const { return Stamps ? Stamps->size() : 0; }
  // Row i's columns that never change between listings of the same rows.
  std::string_view ID(std::size_t i) const { return Rows->ID(i); }
  std::string_view AgentSessionID(std::size_t i) const { return Rows->AgentSessionID(i); }
  bool Detached(std::size_t i) const { return Rows->Detached(i); }
  bool FailoverCapable(std::size_t i) const { return Rows->FailoverCapable(i); }
  // Row i's last-seen time as a fresh read returns it.
  std::optional<base::Time> LastSeenAt(std::size_t i) const;
  // A copy of row i as a fresh read returns it.
  protocol::Device Device(std::size_t i) const;
  // Every row as a fresh read returns them.
  std::vector<protocol::Device> Devices() const;
};

// The stamp columns of one row as written.
struct WrittenStamp {
  std::optional<base::Time> LastSeenAt;
  std::optional<base::Time> OnlineSinceAt;
};

// One listing of an account: the rows of one read (shared with the
// listings that stamp batches made from it), the stamp columns as written,
// and the overlay of stamps its readers made last.
class ListedRows {
 public:
  explicit ListedRows(std::vector<protocol::Device> rows);
  // The rows of prev with their stamp columns as a batch left them
  // (written: one per row, in row order).
  ListedRows(const ListedRows& prev, std::vector<WrittenStamp> written);
  ListedRows(const ListedRows&) = delete;
  ListedRows& operator=(const ListedRows&) = delete;

  const ListedDevices& Rows() const { return rows_->Rows; }
  // The rows, owned by what every listing made from them shares.
  std::shared_ptr<const ListedDevices> SharedRows() const;
  // Row i's stamp columns as written.
  std::optional<base::Time> LastSeenAt(std::size_t i) const;
  std::optional<base::Time> OnlineSinceAt(std::size_t i) const;
  // Every row's stamp columns as written, in row order.
  std::vector<WrittenStamp> Written() const;
  // The unwritten stamps over the rows (see StampWriter::Overlay; null:
  // a batch was finished since seen, read again). Kept for the next call.
  std::shared_ptr<const StampOverlay> Overlay(StampWriter& stamps, std::uint64_t seen) const;
  // The row of the device id (none: not listed); the index is made on
  // first use and shared with the listings made from the same rows.
  std::optional<std::size_t> IndexOf(std::string_view id) const;
  // stampIDHash of row i's id (the index is made on first use).
  std::uint64_t RowHash(std::size_t i) const;

 private:
  // The rows of one read and their index by id (the ids' hashes, by row
  // and ascending, and the row numbers in the ascending hashes' order),
  // made on first use; the stamp overlay takes the hashes as well.
  struct readRows {
    explicit readRows(const std::vector<protocol::Device>& rows) : Rows(rows) {}
    const ListedDevices Rows;
    std::once_flag indexed;
    std::vector<std::uint32_t> index;      // row numbers, by ascending hash
    std::vector<std::uint64_t> rowHashes;  // stampIDHash of every id, by row
    std::vector<std::uint64_t> hashes;     // the same, ascending
    void Indexed();
  };

  const std::shared_ptr<readRows> rows_;
  // The stamp columns as written, by row (empty: the rows' own).
  const std::vector<WrittenStamp> written_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const StampOverlay> overlay_;
};

class ListingCache {
 public:
  using Rows = std::shared_ptr<const ListedDevices>;
  using Listed = std::shared_ptr<const ListedRows>;
  using Reader = std::function<base::Result<std::vector<protocol::Device>>()>;

  ListingCache() = default;
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The account's rows of the current generation: the listing already
  // held, one being read for it (waited for), or read now with read. While
  // a write of the account is under way, read is called and nothing kept.
  base::Result<Listed> Get(std::string_view accountID, const Reader& read);

  // A writing statement changed rows of the account (the triggers' call).
  void Touch(std::string_view accountID);
  // The writer use under way writes a stamp batch (stamps.h): its rows
  // equal the held listings with the batch laid over them until the batch
  // is dropped after the use, so its touches keep the listings until the
  // use ends instead of turning them off while it commits.
  void StampBatch();
  // Every account's rows may have changed (Reopen, before the swap).
  void TouchAll();
  // The writer use that touched accounts is over (its commit, if any,
  // returned): their generations become current again and their old
  // listings go.
  void Settle();
  // Settle, putting in place in the same step the listings made for the
  // generations it starts (a stamp batch's accounts: the held rows with
  // the stamp columns the batch wrote), so that no reader finds such an
  // account without one and reads it afresh in between. An account this
  // use did not touch, or one whose generation is not current after it,
  // takes nothing.
  void Settle(std::vector<std::pair<std::string, Listed>> next);

  // The account's generation (tests).
  std::uint64_t GenerationForTest(std::string_view accountID);
  // Listings held (tests).
  std::size_t HeldForTest();

 private:
  struct Tag {
    std::uint64_t account = 0;
    std::uint64_t all = 0;
    bool settled() const { return (account % 2) == 0 && (all % 2) == 0; }
    bool operator==(const Tag&) const = default;
  };
  struct Entry {
    Tag tag;
    Listed rows;  // null while being read
  };
  Tag tagOf(std::string_view accountID) const;

  std::mutex mu_;
  std::condition_variable landed_;
  std::unordered_map<std::string, std::uint64_t, StampKeyHash, std::equal_to<>> gens_;
  std::uint64_t all_ = 0;
  std::vector<std::string> touched_;  // accounts touched by the writer use under way
  bool stamp_batch_ = false;           // that use writes a stamp batch
  std::unordered_map<std::string, Entry, StampKeyHash, std::equal_to<>> entries_;
};

// Installs the temporary triggers on the writer connection db that report
// to cache (which must outlive db) every insert and delete of devices rows
// and every update that changes account_id, revoked_at or one of
// listedCols (a comma-separated list of plain column names).
base::Result<void> installListingTriggers(Conn& db, ListingCache& cache, std::string_view listedCols);

}  // namespace store
