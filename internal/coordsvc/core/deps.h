// What the service layer needs of the rest of the process: the interfaces
// it declares for its dependencies (the implementations live elsewhere; the
// store satisfies every store-shaped one) and the Deps record that New
// completes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pki/ca.h"

namespace topology {
class Notifier;
}
namespace iputil {
class Allocator;
}
namespace store {
class sqliteStore;
}
namespace crypto {
class PasswordPool;
}

namespace coordsvc {

// Reads one coordinator setting: the value, or nullopt when the key was
// never set.
class SettingReader {
 public:
  virtual ~SettingReader() = default;
  virtual base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) = 0;
};

class SettingWriter {
 public:
  virtual ~SettingWriter() = default;
  virtual base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                        base::Time at) = 0;
};

// A setting read as a plain function (what DurationSetting takes).
using SettingRead =
    std::function<base::Result<std::optional<std::string>>(const base::Context& ctx, std::string_view key)>;

// Long-poll wake-ups. Never fails and never blocks on a waiter.
class TopologyBumper {
 public:
  virtual ~TopologyBumper() = default;
  virtual void Bump(std::string_view key) = 0;
};

// The app gateway's "regenerate your route configuration" mark.
class GatewayDirtier {
 public:
  virtual ~GatewayDirtier() = default;
  virtual void MarkDirty() = 0;
};

// Virtual IPv4 addresses of the overlay.
class VIPAllocator {
 public:
  virtual ~VIPAllocator() = default;
  virtual base::Result<std::string> Allocate() = 0;
  virtual base::Result<void> Release(std::string_view ip) = 0;
  virtual base::Result<void> Reserve(std::string_view ip) = 0;
};

// The process's notifier and allocator behind the two interfaces above.
std::shared_ptr<TopologyBumper> NotifierBumper(std::shared_ptr<topology::Notifier> n);
std::shared_ptr<VIPAllocator> AllocatorVIPs(std::shared_ptr<iputil::Allocator> a);

// Registration counters (implemented by the agent API's metrics).
class RegisterObserver {
 public:
  virtual ~RegisterObserver() = default;
  virtual void AuthKeyRedemption(std::string_view label) = 0;
  virtual void LegacyReuse(std::string_view label) = 0;
};

// Kills of local web-terminal sessions (the session sweep).
class TerminalKiller {
 public:
  virtual ~TerminalKiller() = default;
  virtual base::Result<void> KillDeviceSessions(const base::Context& ctx, std::string_view accountID,
                                                std::string_view deviceVIP, std::string_view deviceID) = 0;
  virtual base::Result<void> KillDeviceSessionsForAccount(const base::Context& ctx, std::string_view accountID,
                                                          std::string_view deviceVIP, std::string_view deviceID) = 0;
};

// The current set of terminal gateway hosts, and the client that calls
// them. Both are completed by the server-terminal backend when it lands;
// until then Deps only carries them through.
class TerminalRegistry;
class TermgwClient;

// Client certificates of terminal relays.
class RelayCertIssuer {
 public:
  virtual ~RelayCertIssuer() = default;
  // The bundle and its serial in lower-case hex.
  virtual base::Result<pki::RelayClientCert> IssueRelayClientCert(std::string_view relayID) = 0;
};

// A terminal-relay build offered to relay hosts.
struct RelayArtifact {
  std::string Version;
  std::string File;  // "termgw-linux-<arch>"
  std::string SHA256;  // lower-case hexadecimal
  std::int64_t Size = 0;
};

// Terminal-relay builds offered to relay hosts.
class RelayArtifactSource {
 public:
  virtual ~RelayArtifactSource() = default;
  virtual std::string LatestTermRelayVersion() = 0;
  // nullptr when there is no such build.
  virtual std::shared_ptr<const RelayArtifact> TermRelayArtifact(std::string_view version,
                                                                 std::string_view arch) = 0;
};

// The dependencies of the service layer, in the order of the fields of its
// design. See New for the four defaults it fills in.
struct Deps {
  // Every write and the reads of the write services. Required.
  std::shared_ptr<store::sqliteStore> Store;
  // The read models; New puts Store here when empty.
  std::shared_ptr<store::sqliteStore> Reader;
  // Lifetime of the read models' snapshots; zero or less computes every
  // view afresh.
  base::Duration QuerySnapshotTTL{0};
  // The clock of every operation; New puts the system clock here.
  std::function<base::Time()> Now;
  // Whether this box may write (false on a standby); New puts "always
  // true" here.
  std::function<bool()> Writable;
  // Long-poll wake-ups; none happen when empty.
  std::shared_ptr<TopologyBumper> Topology;
  // Local web-terminal session kills of the sweep; none when empty.
  std::shared_ptr<TerminalKiller> Terminals;
  // The app gateway's dirty mark; none is made when empty.
  std::shared_ptr<GatewayDirtier> Gateway;
  std::shared_ptr<VIPAllocator> VIP;
  std::string OverlayCIDR;
  std::string IPv6Prefix;
  // How long a removed device's address stays reserved; zero when empty.
  std::function<base::Duration()> VIPRetention;
  // The newest agent version offered by the release service.
  std::function<std::string()> LatestVersion;
  // The online window; Services::OnlineThreshold answers zero when empty.
  std::function<base::Duration()> OnlineThreshold;
  // Whether a release version has all its files.
  std::function<bool(std::string_view version)> HasCompleteVersion;
  std::string ServerVIP;
  // Registration counters; nothing is counted when empty.
  std::shared_ptr<coordsvc::RegisterObserver> RegisterObserver;
  // The console-owner test; no account is the owner when empty.
  std::function<bool(std::string_view email)> IsOwnerEmail;
  std::shared_ptr<coordsvc::TerminalRegistry> TerminalRegistry;
  // Calls to terminal gateway hosts. The default client is made by the
  // terminal gateway client package once it exists; until then it stays
  // empty here.
  std::shared_ptr<coordsvc::TermgwClient> TermgwClient;
  // Server secrets that seal device-terminal ticket keys.
  std::vector<std::string> DevTermSecrets;
  // The console's public origin used by device-terminal windows.
  std::string DevTermConsoleOrigin;
  // Names the console owner's own terminal host: a text found in its host
  // name (in lower case) or its host id warns the owner before an apply
  // restarts it. Empty: no host is marked.
  std::string OwnTermHostMarker;
  std::shared_ptr<RelayCertIssuer> RelayCerts;
  std::shared_ptr<RelayArtifactSource> RelayArtifacts;
  // The coordinator addresses handed to relays and hosts.
  std::function<std::vector<std::string>()> FleetCoordURLs;
  // Where auth-key secrets are checked (bcrypt); New gives the services a
  // pool of their own, sized as the process's, when empty.
  std::shared_ptr<crypto::PasswordPool> Passwords;
};

}  // namespace coordsvc
