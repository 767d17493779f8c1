// Reads kept while the tables they read are unchanged.
//
// Every peer-list answer (and every bearer-token check before it) reads a
// few small tables whole or by one key: settings, the account row, the
// suspended devices, the pair policies, the account's shares, whether the
// device has pending diagnostics, the management hubs among the devices.
// Each such read costs a read transaction of its own, about half of an
// answer's fixed cost, while the tables change a few times a day.
// Instead the store keeps, per watched table, a generation that every write to the table moves, and keeps the result of
// such a read while the generation it was read at is current, so that it
// is always what a fresh read would return at that moment (the same rule
// as the account listings of listings.h).
//
// The generation moves from the database itself: the writer connection's
// update hook reports every row inserted, updated or deleted in a watched
// table, whoever writes it (every table family, maintenance, raw SQL, a
// cascade or a trigger); its authorizer has a DELETE of a whole watched
// table remove the rows one by one (SQLite's truncate of a table skips the
// hook) and takes any change of the schema for a change of every table.
// The first report of a writer use makes the table's generation odd ("a
// write is under way": reads of the table go to the database and nothing
// is kept); when the writer use ends (after its COMMIT, still holding the
// writer) the generation becomes even again. A read is kept under the even
// generation seen before it ran, and only if that generation is still
// current once it returned: a write that commits while it runs moves the
// generation, so nothing is ever taken for newer than it is. Reopen (a
// standby's new copy) moves every generation the same way. A table that is
// not there, or that keeps no rowid (the update hook does not see those),
// when the hooks are installed is never kept.
//
// The writer's hooks see only the writer's own statements: another
// process on the same file (an operator's sqlite3 shell, a second coord
// binary) commits without them. So each read first asks the core whether
// every commit made up to now is known (Core::CommitsSeen): a connection
// of its own, which only ever reads SQLite's data version, finds any
// commit since it last looked, and when it has found one the writer's
// data version (which only others' commits move) tells whether it came
// from outside; every generation then moves, as at Reopen, before the
// read goes on. When that cannot be told at once (the writer is busy),
// the read goes to the database and nothing is kept.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/store/frame.h"
#include "internal/store/pairs.h"
#include "internal/store/shares.h"
#include "internal/store/sqlite.h"
#include "internal/store/stamps.h"

namespace store {

// The watched tables.
enum class Watched : std::uint8_t { Settings, Accounts, DeviceStatus, PairPolicies, Shares, DiagRequests, Devices };
inline constexpr std::size_t kWatchedTables = 7;
// The table's name in the schema.
std::string_view watchedTable(Watched w);

class TableWatch {
 public:
  struct Tag {
    std::uint64_t table = 0;
    std::uint64_t all = 0;
    bool settled() const { return table % 2 == 0 && all % 2 == 0; }
    bool operator==(const Tag&) const = default;
  };

  TableWatch() = default;
  TableWatch(const TableWatch&) = delete;
  TableWatch& operator=(const TableWatch&) = delete;

  // The table's generation now.
  Tag TagOf(Watched w) const;
  // Whether reads of the table may be kept at all (see the top).
  bool Keeps(Watched w) const;
  void SetKeeps(Watched w, bool keeps);

  // A writing statement changed rows of the table (the update hook).
  void Touch(Watched w);
  // Every table may have changed (a schema change, Reopen).
  void TouchAll();
  // The writer use that touched tables is over: their generations become
  // current again.
  void Settle();

  // The authorizer's memory between two of its calls (the writer's only):
  // the table whose DROP it just allowed.
  std::string& DroppingForAuthorizer() { return dropping_; }

  // Off: every read goes to the database and nothing is kept (a closed
  // store, whose reads fail as they did; tests comparing answers with and
  // without the kept reads).
  void SetKeeping(bool on) { keeping_.store(on); }

  // Whether every commit up to now is known to the generations: one from
  // outside the writer, which its hooks never see, moves every generation
  // when it is found (Core::CommitsSeen, set once by the core before the
  // watch is used).
  bool CommitsSeen() const;
  void SetCommitCheck(std::function<bool()> check) { check_ = std::move(check); }

 private:
  mutable std::mutex mu_;
  std::array<std::uint64_t, kWatchedTables> gens_{};
  std::array<bool, kWatchedTables> keeps_{};
  std::uint64_t all_ = 0;
  // Set by Touch and TouchAll, cleared by Settle: a writer use that wrote
  // no watched table settles without the lock.
  std::atomic<bool> dirty_{false};
  std::atomic<bool> keeping_{true};
  std::string dropping_;
  std::function<bool()> check_;
};

// Values of type T read under one watched table, by key.
template <typename T>
class KeptReads {
 public:
  using Value = std::shared_ptr<const T>;

  // The kept value of key at the table's current generation, else
  // read() (a base::Result<T>), kept when the generation held throughout.
  template <typename Read>
  base::Result<Value> Get(const TableWatch& watch, Watched w, std::string_view key, Read&& read) {
    // Commits from outside the writer are found first, so that the
    // generation taken after it holds every commit made before this call.
    bool keep = watch.Keeps(w) && watch.CommitsSeen();
    const TableWatch::Tag tag = watch.TagOf(w);
    keep = keep && tag.settled();
    if (keep) {
      std::lock_guard lock(mu_);
      if (tag_ == tag) {
        if (auto it = kept_.find(key); it != kept_.end()) return it->second;
      }
    }
    auto got = read();
    if (!got) return base::Fail(got.error());
    Value v = std::make_shared<const T>(std::move(*got));
    if (keep) {
      std::lock_guard lock(mu_);
      if (watch.TagOf(w) == tag) {
        if (tag_ != tag) {
          kept_.clear();
          tag_ = tag;
        }
        kept_.insert_or_assign(std::string(key), v);
      }
    }
    return v;
  }

 private:
  std::mutex mu_;
  std::optional<TableWatch::Tag> tag_;  // the generation of what kept_ holds
  std::unordered_map<std::string, Value, StampKeyHash, std::equal_to<>> kept_;
};

// The reads the store keeps, one set per store.
struct KeptReadSet {
  using IDSet = std::unordered_set<std::string, StampKeyHash, std::equal_to<>>;
  TableWatch watch;
  KeptReads<std::optional<std::string>> settings;                // by key
  KeptReads<protocol::Account> accounts;                         // by id
  KeptReads<std::vector<std::string>> suspended;                 // one value
  KeptReads<std::vector<PairLinkPolicy>> pairs;                  // one value
  KeptReads<std::vector<CrossAccountShareRow>> sharesByOwner;    // by owner account
  KeptReads<std::vector<CrossAccountShareRow>> activeForGrantee; // by grantee account
  KeptReads<IDSet> pendingDiag;                                  // one value: devices with a pending request
  // One value: the live management hubs as read, before the unwritten
  // stamps are laid over them (every stamp batch moves the devices table).
  KeptReads<std::vector<protocol::Device>> hubs;
};

// The kept reads of the store of this core (nothing is kept until
// installTableWatch ran on its writer).
KeptReadSet& keptReads(Core& core);

// Installs the update hook and the authorizer on the writer connection db
// that report to watch (which must outlive db), and finds which watched
// tables can be kept.
base::Result<void> installTableWatch(Conn& db, TableWatch& watch);

}  // namespace store
