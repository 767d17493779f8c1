// The terminal gateway host registry: the coordinator's cached view of its
// remote terminal gateway hosts. The host table's rows, whose secrets are
// stored sealed, become one immutable HostSet (every host with its opened
// secrets, a token issuer per host, the relay front doors of every host and
// the relay switch). Readers take the published set without any lock; a
// background loop rebuilds it when its validity has run out and the data
// changed, and the console forces a rebuild after each of its writes.
//
// The opened secrets live only in the published sets: no log line or
// error of this module carries one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/relayentries/relayentries.h"
#include "internal/store/termgw_hosts.h"
#include "internal/token/issuer.h"

namespace webterm {

// The local session manager's refusal on a box without terminal sessions;
// the console compares against this value.
extern const base::Error ErrSessionsUnavailable;

// One terminal gateway host as the coordinator uses it.
struct Host {
  std::string Name;
  std::string URL;          // root URL of the host's API, http or https
  std::string Secret;       // opened; at least 32 bytes
  std::string SecretPrev;   // opened; "" when none or unreadable
  std::string PublicEntry;  // as stored, may be empty
  std::string EdgeLabel;    // as stored, may be empty
  friend bool operator==(const Host&, const Host&) = default;
};

// One published snapshot; never changed after publication.
struct HostSet {
  template <typename V>
  using ByID = std::map<std::string, V, std::less<>>;

  std::uint64_t Gen = 0;  // 0 for the set made at construction
  ByID<Host> Hosts;
  // One issuer per host over its secrets (current first); tokens minted
  // for a host are signed with its current secret.
  ByID<std::shared_ptr<const token::Issuer>> Issuers;
  // Relay front doors: host id -> entry id -> URL, hosts that are not
  // registered included.
  ByID<ByID<std::string>> Entries;
  bool RelayEnabled = false;
};

// The number of hosts; an absent set counts 0.
std::size_t Len(const HostSet* set);
inline std::size_t Len(const std::shared_ptr<const HostSet>& set) { return Len(set.get()); }

// What the registry needs of the store. An implementation that is also a
// relayentries::SettingsStore supplies the relay entries and switch;
// otherwise the list reads as empty and the switch as off.
class HostStore {
 public:
  virtual ~HostStore() = default;
  virtual base::Result<std::vector<store::TermgwHost>> ListTermgwHosts(const base::Context& ctx) = 0;
  virtual base::Result<std::string> TermgwHostsFingerprint(const base::Context& ctx) = 0;
};

class Registry {
 public:
  using Clock = std::function<base::Time()>;

  // Publishes the empty set (generation 0) and counts as stale. The
  // secrets open the sealed host secrets, tried in order; a validity of
  // zero or below means 10 s.
  static std::shared_ptr<Registry> NewRegistry(std::shared_ptr<HostStore> st, std::vector<std::string> coordSecrets,
                                               base::Duration ttl);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One forced rebuild under the caller's context, with no time limit of
  // its own; its error is returned and not logged.
  base::Result<void> Load(const base::Context& ctx);
  // Refreshes whenever the validity runs out, until ctx ends.
  void Run(const base::Context& ctx);
  // The published set: never refreshes, never blocks, takes no lock.
  std::shared_ptr<const HostSet> Snapshot(const base::Context& ctx) const;
  // Marks the set stale and forced, then rebuilds on the caller's thread
  // before returning; a failure shows only in the log.
  void Invalidate();

  // Tests: the clock, the end of the current set's validity, and one pass
  // of the loop's refresh.
  void SetClockForTest(Clock now);
  base::Time ValidUntilForTest();
  void RefreshIfStaleForTest() { refreshIfStale(base::Context::Background()); }

 private:
  Registry(std::shared_ptr<HostStore> st, std::vector<std::string> coordSecrets, base::Duration ttl);

  // What was read of the relay settings, each half with its fingerprint
  // or its error.
  struct relayRead;

  base::Duration untilNextRefresh();
  void refreshIfStale(const base::Context& ctx);
  base::Result<void> refreshLocked(const base::Context& ctx, bool force);
  relayRead readRelayEntries(const base::Context& ctx);
  std::shared_ptr<const HostSet> buildHostSet(std::uint64_t gen, HostSet::ByID<Host> hosts,
                                              HostSet::ByID<HostSet::ByID<std::string>> entries, bool relayEnabled);

  std::shared_ptr<HostStore> st_;
  relayentries::SettingsStore* settings_;  // st_ itself when it offers settings, else null
  std::vector<std::string> coordSecrets_;
  base::Duration ttl_;
  Clock now_;
  std::atomic<std::shared_ptr<const HostSet>> cur_;
  std::atomic<std::uint64_t> gen_{0};
  // Readers keep a per-thread reference to the set they took last (see
  // Snapshot): the registry's process-unique id and the generation of the
  // published set tell them whether it is still current.
  const std::uint64_t id_;
  std::atomic<std::uint64_t> publishedGen_{0};

  std::mutex mu_;  // guards the fields below and serialises refreshes
  std::string fingerprint_;
  std::string relayListFP_;
  std::string relaySwitchFP_;
  base::Time validUntil_;
  bool forceRebuild_ = false;
  // The relay list as last decoded, by its stored text: an unchanged text
  // is not decoded again (the decoding is most of an unchanged refresh).
  struct relayListCache {
    bool valid = false;
    std::optional<std::string> text;
    std::optional<base::Error> err;
    HostSet::ByID<HostSet::ByID<std::string>> entries;
    std::string fp;
  };
  relayListCache relayList_;
};

// A host record as the console's edit form and every refresh check it.
// ValidateHost checks the secret's length too; an identity error comes
// before a short secret, a short secret before URL errors.
base::Result<void> ValidateHost(std::string_view hostID, const Host& h);
base::Result<void> ValidateHostExceptSecret(std::string_view hostID, const Host& h);
// 1 to 32 lower-case letters, digits and hyphens, not starting with a hyphen.
base::Result<void> ValidateHostID(std::string_view hostID);

}  // namespace webterm
