// Account listings shared by generation: device rows packed into one text
// buffer, read by index, with last-seen stamps laid over them.
#include "internal/store/listings.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

namespace store {

// ---------------------------------------------------------------------------
// ListedDevices

namespace {

// A row's text: each text as its length (seven bits a byte, low first)
// and its bytes; each list as its length and its items' texts.
void putSize(std::string& out, std::size_t n) {
  // Each byte but the last carries its high bit as a sign that more follow. 300 goes out as 0xAC
  // (its low seven bits, 44, plus the high bit) and then 0x02; a size below 128 takes one byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void putText(std::string& out, std::string_view s) {
  putSize(out, s.size());
  out.append(s);
}

void putList(std::string& out, const std::vector<std::string>& items) {
  putSize(out, items.size());
  for (const auto& s : items) putText(out, s);
}

// A cursor over one packed row. It carries no end and checks no bound, so it must start at a row's
// offset and take the fields in exactly the order the constructor wrote them. The views it hands
// out point into the packed buffer.
struct textReader {
  const char* p;
  std::size_t Size() {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      // Undoes putSize: 0xAC gives 44, and 0x02 shifted by seven adds 256, which makes 300.
      n |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return n;
    }
  }
  std::string_view Text() {
    const std::size_t n = Size();
    std::string_view s(p, n);
    p += n;
    return s;
  }
  // Size() moves p past the length bytes before the length is added, as the right side of += is
  // evaluated first (C++17).
  void Skip() { p += Size(); }
  std::vector<std::string> List() {
    // The count stands in front of the items, so the vector gets its full size before the first
    // item is read.
    std::vector<std::string> out(Size());
    for (auto& s : out) s = Text();
    return out;
  }
};

// The members the store's reads never fill: a row with any of them set is
// kept whole.
bool beyondColumns(const protocol::Device& d) {
  return d.StaticEndpoint || !d.PreferredRegion.empty() || !d.LinkPolicy.empty() || !d.LinkPolicyRegion.empty() ||
         d.IsManagementServer || !d.TermRelay.empty() || d.DevTerm.has_value();
}

}  // namespace

// Packs each row into text_ and a fixed-size record: times and yes/no members go to the record,
// texts and lists to the buffer. Device() reads the fields back in this same order, so a field
// added, dropped or moved here must change there too.
ListedDevices::ListedDevices(const std::vector<protocol::Device>& rows) {
  rows_.reserve(rows.size());
  // The first row's account stands for the whole listing. A row of that account sets kOwnAccount
  // and leaves its account out of the text; a row of another account carries its own.
  if (!rows.empty()) account_ = rows.front().AccountID;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& d = rows[i];
    // The row's offset is where the buffer ends now, before its first text is appended.
    row r{.at = text_.size(), .flags = 0, .created = d.CreatedAt, .lastSeen = {}, .onlineSince = {}, .detached = {}};
    auto flag = [&](bool on, std::uint32_t bit) {
      if (on) r.flags |= bit;
    };
    flag(d.LastSeenAt.has_value(), kLastSeen);
    flag(d.OnlineSinceAt.has_value(), kOnlineSince);
    flag(d.DetachedAt.has_value(), kDetached);
    flag(d.Endpoint.has_value(), kEndpoint);
    flag(d.VirtualIPv6.has_value(), kVirtualIPv6);
    flag(d.IsExitNodeCandidate, kExitNodeCandidate);
    flag(d.DNSForwarderActive, kDNSForwarderActive);
    flag(d.AdvertiseEnabled, kAdvertiseEnabled);
    flag(d.KeyExpiryDisabled, kKeyExpiryDisabled);
    flag(d.FailoverCapable, kFailoverCapable);
    flag(d.AccountID == account_, kOwnAccount);
    if (d.LastSeenAt) r.lastSeen = *d.LastSeenAt;
    if (d.OnlineSinceAt) r.onlineSince = *d.OnlineSinceAt;
    if (d.DetachedAt) r.detached = *d.DetachedAt;

    // The ID and the session ID come first because ID() and AgentSessionID() read from the row's
    // start without decoding the rest.
    putText(text_, d.ID);
    putText(text_, d.AgentSessionID);
    if ((r.flags & kOwnAccount) == 0) putText(text_, d.AccountID);
    for (const std::string* s : {&d.Hostname, &d.OS, &d.PublicKey, &d.VirtualIP}) putText(text_, *s);
    // An absent optional is written as an empty text so that the fields after it keep their
    // places; the flag tells absent from present but empty.
    putText(text_, d.Endpoint.value_or(std::string()));
    putText(text_, d.VirtualIPv6.value_or(std::string()));
    for (const std::string* s : {&d.Version, &d.AppliedVIP, &d.Note, &d.HomeRegionID, &d.PublicEndpoint}) {
      putText(text_, *s);
    }
    for (const auto* l : {&d.Tags, &d.AdvertisedRoutes, &d.ApprovedRoutes, &d.LocalEndpoints}) putList(text_, *l);
    putSize(text_, d.SplitDNSRules.size());
    for (const auto& rule : d.SplitDNSRules) {
      putText(text_, rule.DomainSuffix);
      putText(text_, rule.DNSServerIP);
    }
    putSize(text_, d.LocalEndpointsInfo.size());
    for (const auto& e : d.LocalEndpointsInfo) {
      putText(text_, e.Addr);
      putText(text_, e.Adapter);
      putText(text_, e.Kind);
    }
    putSize(text_, d.DerpDialActual.size());
    for (const auto& [region, addr] : d.DerpDialActual) {
      putText(text_, region);
      putText(text_, addr);
    }
    // The row was packed as well, so the index-based readers work on it like on any other. whole_
    // grows in ascending row order, which the binary search in Device() depends on.
    if (beyondColumns(d)) {
      r.flags |= kWhole;
      whole_.emplace_back(i, d);
    }
    rows_.push_back(r);
  }
  // Kept for as long as the rows are current: no room to grow.
  text_.shrink_to_fit();
}

// The view points into text_ and lasts as long as this object does.
std::string_view ListedDevices::ID(std::size_t i) const { return textReader{text_.data() + rows_[i].at}.Text(); }

std::string_view ListedDevices::AgentSessionID(std::size_t i) const {
  textReader in{text_.data() + rows_[i].at};
  in.Skip();
  return in.Text();
}

std::optional<base::Time> ListedDevices::LastSeenAt(std::size_t i) const {
  if ((rows_[i].flags & kLastSeen) == 0) return std::nullopt;
  return rows_[i].lastSeen;
}

std::optional<base::Time> ListedDevices::OnlineSinceAt(std::size_t i) const {
  if ((rows_[i].flags & kOnlineSince) == 0) return std::nullopt;
  return rows_[i].onlineSince;
}

// Rebuilds a full device from the packed text, the record and the flags, at the cost of fresh
// strings and lists per call. The times are those the rows were read with; newer stamps are laid
// over them by AccountListing.
protocol::Device ListedDevices::Device(std::size_t i) const {
  const row& r = rows_[i];
  // The kWhole flag is set together with the entry in whole_, so the search finds the row and its
  // result needs no check.
  if ((r.flags & kWhole) != 0) {
    auto it = std::lower_bound(whole_.begin(), whole_.end(), i,
                               [](const auto& w, std::size_t at) { return w.first < at; });
    return it->second;
  }
  auto has = [&](std::uint32_t bit) { return (r.flags & bit) != 0; };
  protocol::Device d;
  textReader in{text_.data() + r.at};
  d.ID = in.Text();
  d.AgentSessionID = in.Text();
  // Text() runs just for a row without kOwnAccount, matching what the constructor wrote. Reading
  // it regardless would shift all later fields by one.
  d.AccountID = has(kOwnAccount) ? std::string_view(account_) : in.Text();
  for (std::string* s : {&d.Hostname, &d.OS, &d.PublicKey, &d.VirtualIP}) *s = in.Text();
  // Read even when the flag is clear, since the empty text still has to be passed over.
  const std::string_view endpoint = in.Text();
  if (has(kEndpoint)) d.Endpoint.emplace(endpoint);
  const std::string_view v6 = in.Text();
  if (has(kVirtualIPv6)) d.VirtualIPv6.emplace(v6);
  for (std::string* s : {&d.Version, &d.AppliedVIP, &d.Note, &d.HomeRegionID, &d.PublicEndpoint}) *s = in.Text();
  for (auto* l : {&d.Tags, &d.AdvertisedRoutes, &d.ApprovedRoutes, &d.LocalEndpoints}) *l = in.List();
  d.SplitDNSRules.resize(in.Size());
  for (auto& rule : d.SplitDNSRules) {
    rule.DomainSuffix = in.Text();
    rule.DNSServerIP = in.Text();
  }
  d.LocalEndpointsInfo.resize(in.Size());
  for (auto& e : d.LocalEndpointsInfo) {
    e.Addr = in.Text();
    e.Adapter = in.Text();
    e.Kind = in.Text();
  }
  for (std::size_t n = in.Size(); n > 0; --n) {
    // The region is read in a statement of its own: the order in which call arguments are
    // evaluated is not fixed, and two reads in one call could swap region and address.
    std::string region(in.Text());
    d.DerpDialActual.emplace_hint(d.DerpDialActual.end(), std::move(region), in.Text());
  }
  d.CreatedAt = r.created;
  if (has(kLastSeen)) d.LastSeenAt = r.lastSeen;
  if (has(kOnlineSince)) d.OnlineSinceAt = r.onlineSince;
  if (has(kDetached)) d.DetachedAt = r.detached;
  d.IsExitNodeCandidate = has(kExitNodeCandidate);
  d.DNSForwarderActive = has(kDNSForwarderActive);
  d.AdvertiseEnabled = has(kAdvertiseEnabled);
  d.KeyExpiryDisabled = has(kKeyExpiryDisabled);
  d.FailoverCapable = has(kFailoverCapable);
  return d;
}

// ---------------------------------------------------------------------------
// AccountListing

namespace {

// Finds the stamp of row i by binary search, so the stamps must be sorted by Index. Null when
// there are no stamps or none for this row; otherwise the pointer is into the shared vector and
// lasts as long as that does.
const RowStamp* stampAt(const std::shared_ptr<const std::vector<RowStamp>>& stamps, std::size_t i) {
  if (!stamps) return nullptr;
  auto it = std::lower_bound(stamps->begin(), stamps->end(), i,
                             [](const RowStamp& s, std::size_t at) { return s.Index < at; });
  return it != stamps->end() && it->Index == i ? &*it : nullptr;
}

}  // namespace

// The newest source that knows the row wins: a stamp from Stamps, then the times in Listed, then
// those packed in Rows. A stamp whose time is absent still wins and yields no time.
std::optional<base::Time> AccountListing::LastSeenAt(std::size_t i) const {
  if (const auto* s = stampAt(Stamps, i)) return s->LastSeenAt;
  if (Listed) return Listed->LastSeenAt(i);
  return Rows->LastSeenAt(i);
}

// Both times come from the same source, so a last-seen time is not paired with an online-since
// time of another moment.
protocol::Device AccountListing::Device(std::size_t i) const {
  protocol::Device d = Rows->Device(i);
  if (const auto* s = stampAt(Stamps, i)) {
    d.LastSeenAt = s->LastSeenAt;
    d.OnlineSinceAt = s->OnlineSinceAt;
  } else if (Listed) {
    d.LastSeenAt = Listed->LastSeenAt(i);
    d.OnlineSinceAt = Listed->OnlineSinceAt(i);
  }
  return d;
}

// With Listed the lookup goes through its hash index; without it the rows are walked one by one
// and the first match is taken.
std::optional<std::size_t> AccountListing::IndexOf(std::string_view id) const {
  if (Listed) return Listed->IndexOf(id);
  for (std::size_t i = 0; i < Rows->size(); ++i) {
    if (Rows->ID(i) == id) return i;
  }
  return std::nullopt;
}

// Both ways yield stampIDHash of the row's ID; Listed has it computed already.
std::uint64_t AccountListing::IDHash(std::size_t i) const {
  return Listed ? Listed->RowHash(i) : stampIDHash(Rows->ID(i));
}

// Gives what Device(i) gives for each row, but lays the sources on in turn, oldest first, so that
// a later one overwrites an earlier. This walks the stamps once instead of searching them per row.
std::vector<protocol::Device> AccountListing::Devices() const {
  std::vector<protocol::Device> out;
  out.reserve(Rows->size());
  for (std::size_t i = 0; i < Rows->size(); ++i) out.push_back(Rows->Device(i));
  if (Listed) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].LastSeenAt = Listed->LastSeenAt(i);
      out[i].OnlineSinceAt = Listed->OnlineSinceAt(i);
    }
  }
  if (!Stamps) return out;
  for (const auto& s : *Stamps) {
    // Index is used unchecked, so the stamps must belong to these very rows.
    out[s.Index].LastSeenAt = s.LastSeenAt;
    out[s.Index].OnlineSinceAt = s.OnlineSinceAt;
  }
  return out;
}

// ---------------------------------------------------------------------------
// ListedRows

ListedRows::ListedRows(std::vector<protocol::Device> rows) : rows_(std::make_shared<readRows>(rows)) {}

// Takes new times for unchanged rows: the packed text, index and hashes are shared with prev
// instead of being built again. written must hold one entry per row in row order, as it is read by
// row index; an empty one means that the times in the rows themselves count.
ListedRows::ListedRows(const ListedRows& prev, std::vector<WrittenStamp> written)
    : rows_(prev.rows_), written_(std::move(written)) {}

std::shared_ptr<const ListedDevices> ListedRows::SharedRows() const {
  // The pointer leads to the inner Rows but shares ownership of the whole readRows, so a holder
  // keeps it alive after this ListedRows is gone.
  return std::shared_ptr<const ListedDevices>(rows_, &rows_->Rows);
}

std::optional<base::Time> ListedRows::LastSeenAt(std::size_t i) const {
  return written_.empty() ? rows_->Rows.LastSeenAt(i) : written_[i].LastSeenAt;
}

std::optional<base::Time> ListedRows::OnlineSinceAt(std::size_t i) const {
  return written_.empty() ? rows_->Rows.OnlineSinceAt(i) : written_[i].OnlineSinceAt;
}

// The times of all rows in row order, in the form the constructor above takes, whether or not such
// a list was given to this object.
std::vector<WrittenStamp> ListedRows::Written() const {
  if (!written_.empty()) return written_;
  std::vector<WrittenStamp> out;
  out.reserve(rows_->Rows.size());
  for (std::size_t i = 0; i < rows_->Rows.size(); ++i) {
    out.push_back(WrittenStamp{.LastSeenAt = rows_->Rows.LastSeenAt(i), .OnlineSinceAt = rows_->Rows.OnlineSinceAt(i)});
  }
  return out;
}

std::shared_ptr<const StampOverlay> ListedRows::Overlay(StampWriter& stamps, std::uint64_t seen) const {
  std::shared_ptr<const StampOverlay> prev;
  {
    // The lock covers just the copy of the pointer. It is not held during the call into the stamp
    // writer below, so the two locks are never nested here.
    std::lock_guard lock(mu_);
    prev = overlay_;
  }
  // The index and the ids' hashes are made before the writer's lock is
  // taken (once per rows, which last across stamp batches).
  rows_->Indexed();
  const auto& rows = rows_->Rows;
  // The lambdas refer to this object and to locals, so overlaid is good for the call below and no
  // longer. Stored gives the times as last written, from written_ where there is one.
  const OverlaidRows overlaid{
      .Size = rows.size(),
      .IDAt = [&](std::size_t i) -> std::string_view { return rows.ID(i); },
      .IndexOf = [&](std::string_view id) { return IndexOf(id); },
      .Hashes = rows_->hashes,
      .RowHashes = rows_->rowHashes,
      .Stored = [&](std::size_t i) {
        return RowStamp{.Index = i, .LastSeenAt = LastSeenAt(i), .OnlineSinceAt = OnlineSinceAt(i)};
      },
  };
  auto next = stamps.Overlay(seen, prev, overlaid);
  if (next && next != prev) {
    // Sequence decides first, then the change count: with (5, 2) held, (5, 3) replaces it and (4,
    // 9) does not. The caller gets its own result either way.
    std::lock_guard lock(mu_);
    // Callers race; the overlay of the later moment is kept.
    if (!overlay_ || std::tie(overlay_->Seq, overlay_->Changes) < std::tie(next->Seq, next->Changes)) overlay_ = next;
  }
  return next;
}

void ListedRows::readRows::Indexed() {
  // Runs once even when several callers arrive together; the others wait until it is done. Row
  // hashes 9, 4, 9 give index 1, 0, 2 and hashes 4, 9, 9, so hashes[k] belongs to row index[k].
  std::call_once(indexed, [&] {
    rowHashes.reserve(Rows.size());
    for (std::size_t i = 0; i < Rows.size(); ++i) rowHashes.push_back(stampIDHash(Rows.ID(i)));
    index.resize(Rows.size());
    std::iota(index.begin(), index.end(), std::uint32_t{0});
    // Rows of the same hash keep their order, so of rows of the same id
    // (none, as read) the first is found.
    std::stable_sort(index.begin(), index.end(), [&](std::uint32_t a, std::uint32_t b) { return rowHashes[a] < rowHashes[b]; });
    hashes.reserve(Rows.size());
    for (const std::uint32_t at : index) hashes.push_back(rowHashes[at]);
  });
}

std::uint64_t ListedRows::RowHash(std::size_t i) const {
  rows_->Indexed();
  return rows_->rowHashes[i];
}

std::optional<std::size_t> ListedRows::IndexOf(std::string_view id) const {
  rows_->Indexed();
  // Searched among the hashes, which lie together, and only the rows of an
  // equal hash compared by id: one row's text touched, not one per step.
  const auto& hashes = rows_->hashes;
  const std::uint64_t h = stampIDHash(id);
  // Starts at the first equal hash and goes on while the hash stays equal, because different ids
  // may share one. The comparison of the id itself decides.
  for (auto k = static_cast<std::size_t>(std::lower_bound(hashes.begin(), hashes.end(), h) - hashes.begin());
       k < hashes.size() && hashes[k] == h; ++k) {
    const std::uint32_t at = rows_->index[k];
    if (rows_->Rows.ID(at) == id) return at;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// ListingCache

ListingCache::Tag ListingCache::tagOf(std::string_view accountID) const {
  // Reads gens_ and all_, so mu_ must be held. An account that was not touched yet counts as
  // generation 0, which is even and thus settled.
  auto it = gens_.find(accountID);
  return Tag{it == gens_.end() ? 0 : it->second, all_};
}

// Serves an account's rows from the cache, or reads them so that callers asking for the same
// generation share one read. The tag is taken before the read and compared again after it, so rows
// that a write overtook are returned to their caller but not kept.
base::Result<ListingCache::Listed> ListingCache::Get(std::string_view accountID, const Reader& read) {
  std::unique_lock lock(mu_);
  Tag tag;
  while (true) {
    tag = tagOf(accountID);
    if (!tag.settled()) {
      // A write of the account is under way: its rows are read as they are
      // and not kept.
      lock.unlock();
      // Runs without the lock, so several callers may each read for themselves while the write
      // lasts.
      TRY_ASSIGN(rows, read());
      return Listed(std::make_shared<const ListedRows>(std::move(rows)));
    }
    auto it = entries_.find(accountID);
    // No entry, or one of an earlier generation: this caller does the read.
    if (it == entries_.end() || it->second.tag != tag) break;
    if (it->second.rows) return it->second.rows;
    // Another caller is reading this generation: its read serves this one.
    landed_.wait(lock);
  }
  // An entry without rows announces that a read is under way; callers with the same tag wait on it
  // instead of reading too.
  entries_.insert_or_assign(std::string(accountID), Entry{tag, nullptr});
  lock.unlock();

  // The lock is free during the read, so that writers can touch the account and other accounts can
  // be served.
  auto got = read();
  Listed rows;
  if (got) rows = std::make_shared<const ListedRows>(std::move(*got));

  lock.lock();
  auto it = entries_.find(accountID);
  // Meanwhile a write may have erased the entry, or another caller may have put one of a newer
  // generation in its place. Such an entry is not this call's to fill or erase.
  if (it != entries_.end() && it->second.tag == tag && !it->second.rows) {
    // Kept only if the generation is still the one read for; a failed
    // read leaves nothing behind, and its waiters read themselves.
    if (rows && tagOf(accountID) == tag) {
      it->second.rows = rows;
    } else {
      entries_.erase(it);
    }
  }
  lock.unlock();
  // Waiters are woken after a failure as well; they go round the loop, find no entry, and one of
  // them starts a new read.
  landed_.notify_all();
  if (!got) return base::Fail(got.error());
  return rows;
}

// Called for each row written. Outside a stamp batch the first write makes the generation odd, say
// 4 to 5, which sends readers past the cache until Settle makes it 6.
void ListingCache::Touch(std::string_view accountID) {
  std::lock_guard lock(mu_);
  auto it = gens_.find(accountID);
  if (it == gens_.end()) it = gens_.emplace(std::string(accountID), 0).first;
  // In a stamp batch the generation and the kept rows stay as they are, so readers go on being
  // served from the cache until Settle.
  if (stamp_batch_) {
    touched_.push_back(it->first);  // one per row written; Settle takes each account once
    return;
  }
  // Already odd: an earlier write of the same use has recorded the account and dropped its entry.
  if (it->second % 2 == 1) return;
  ++it->second;
  touched_.push_back(it->first);
  // Whatever is held or being read for the account is older than the write.
  entries_.erase(it->first);
}

void ListingCache::StampBatch() {
  // Has to come before the batch's first write, since Touch looks at the flag row by row. The next
  // Settle clears it.
  std::lock_guard lock(mu_);
  stamp_batch_ = true;
}

void ListingCache::TouchAll() {
  std::lock_guard lock(mu_);
  // Odd until Settle, however often this is called during one use. It is part of each account's
  // tag, so one step here unsettles all of them.
  if (all_ % 2 == 0) ++all_;
  entries_.clear();
}

void ListingCache::Settle() { Settle({}); }

// Ends a writer use: moves the touched generations on, drops their old rows and puts in the ones
// the caller has prepared in next, so that the next Get needs no read.
void ListingCache::Settle(std::vector<std::pair<std::string, Listed>> next) {
  {
    std::lock_guard lock(mu_);
    // Cleared before the early return, so a batch that touched nothing does not turn the following
    // use into a batch.
    const bool batch = std::exchange(stamp_batch_, false);
    if (touched_.empty() && all_ % 2 == 0) return;
    // Sorted and without duplicates, each account moves once however many of its rows were
    // written, and the binary search below works.
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    // After an ordinary write 5 becomes 6; after a stamp batch 6 becomes 8. Either way the tag
    // differs from that of a read begun earlier, whose rows are then not kept.
    for (const auto& id : touched_) {
      auto it = gens_.find(id);
      // A stamp batch's accounts move from even to even.
      if (it != gens_.end()) it->second += batch ? 2 : it->second % 2;
      entries_.erase(id);
    }
    if (all_ % 2 == 1) {
      ++all_;
      entries_.clear();
      next.clear();  // the use reopened the store: nothing made before it holds
    }
    for (auto& [account, rows] : next) {
      // Rows for an account that this use did not touch are passed over: its generation has not
      // moved, and what is held for it still counts.
      if (!rows || !std::binary_search(touched_.begin(), touched_.end(), account)) continue;
      // Taken after the generations moved, so the prepared rows are filed under the new one.
      const Tag tag = tagOf(account);
      if (tag.settled()) entries_.insert_or_assign(std::move(account), Entry{tag, std::move(rows)});
    }
    touched_.clear();
  }
  // Callers waiting for a read of an older generation read again.
  landed_.notify_all();
}

std::uint64_t ListingCache::GenerationForTest(std::string_view accountID) {
  std::lock_guard lock(mu_);
  return tagOf(accountID).account;
}

std::size_t ListingCache::HeldForTest() {
  std::lock_guard lock(mu_);
  // Entries without rows are reads still under way and are not counted.
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [](const auto& e) { return e.second.rows != nullptr; }));
}

// ---------------------------------------------------------------------------
// Triggers

namespace {

constexpr const char* kTouchFn = "coord_listing_touch";

// The SQL function the triggers call with the old and the new account. It runs within the writing
// statement, so the account is marked before the write commits.
void touchFn(sqlite3_context* c, int argc, sqlite3_value** argv) {
  auto* cache = static_cast<ListingCache*>(sqlite3_user_data(c));
  for (int i = 0; i < argc; ++i) {
    // The text is asked for before the byte count, because the conversion to UTF-8 can change the
    // length.
    const auto* text = sqlite3_value_text(argv[i]);
    if (text == nullptr) continue;  // a row without an account lists nowhere
    cache->Touch(std::string_view(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_value_bytes(argv[i]))));
  }
  sqlite3_result_null(c);
}

}  // namespace

// Makes SQLite report changes of listed device rows to the cache. SQLite holds a plain pointer to
// the cache and frees nothing, so the cache must outlive the connection's use of the function. The
// function is registered before the triggers that call it.
base::Result<void> installListingTriggers(Conn& db, ListingCache& cache, std::string_view listedCols) {
  if (sqlite3_create_function_v2(db.raw(), kTouchFn, 2, SQLITE_UTF8, &cache, touchFn, nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return base::Fail(base::Error(fmt::format("create function {}: {}", kTouchFn, sqlite3_errmsg(db.raw()))));
  }
  // An update counts when it changes a column that a listing shows or that
  // decides whether and where the row is listed.
  std::vector<std::string> cols = {"account_id", "revoked_at"};
  // Splits the comma-separated column list, trims blanks and skips names already present: "id,
  // account_id, note" adds id and note. For the last name find() returns npos, which min() cuts to
  // the end of the list, and the next start then ends the loop.
  for (std::size_t at = 0; at < listedCols.size();) {
    std::size_t end = std::min(listedCols.find(',', at), listedCols.size());
    std::string_view col = listedCols.substr(at, end - at);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    while (!col.empty() && col.back() == ' ') col.remove_suffix(1);
    if (!col.empty() && std::find(cols.begin(), cols.end(), col) == cols.end()) cols.emplace_back(col);
    at = end + 1;
  }
  std::string changed;
  for (const auto& c : cols) {
    if (!changed.empty()) changed += " OR ";
    // IS NOT compares NULLs as values: setting revoked_at from NULL to a time counts as a change,
    // while NULL to NULL does not. With <> the first would yield NULL and the trigger would not
    // fire.
    changed += fmt::format("OLD.{0} IS NOT NEW.{0}", c);
  }
  // Temporary triggers belong to this connection and leave the database file's schema alone;
  // dropping them first lets the installation be repeated. An update passes both accounts, so a
  // device moved from one to another touches the two listings. Insert and delete have one account
  // and fill the second argument with NULL, which touchFn skips.
  const std::string script = fmt::format(
      "DROP TRIGGER IF EXISTS temp.coord_listing_insert;"
      "DROP TRIGGER IF EXISTS temp.coord_listing_delete;"
      "DROP TRIGGER IF EXISTS temp.coord_listing_update;"
      "CREATE TEMP TRIGGER coord_listing_insert AFTER INSERT ON devices "
      "BEGIN SELECT {0}(NEW.account_id, NULL); END;"
      "CREATE TEMP TRIGGER coord_listing_delete AFTER DELETE ON devices "
      "BEGIN SELECT {0}(OLD.account_id, NULL); END;"
      "CREATE TEMP TRIGGER coord_listing_update AFTER UPDATE ON devices WHEN {1} "
      "BEGIN SELECT {0}(OLD.account_id, NEW.account_id); END;",
      kTouchFn, changed);
  if (auto r = db.ExecScript(script); !r) return base::Fail(base::Wrap(r.error(), "listing triggers"));
  return {};
}

}  // namespace store
