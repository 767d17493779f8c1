// Identification of the pieces a managed host found installed by hand
// before the coordinator takes them over: a relay deployed manually on a
// relay host, and the terminal gateway with its ttyd web terminal on a
// terminal-gateway host. Also the address and entry comparisons both use,
// the known terminal-gateway builds, the console texts of a result and the
// coordinator addresses every host plan carries. Everything here is a pure
// computation or a read; nothing writes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termhost.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/termgw_host_adopt.h"
#include "internal/store/termgw_hosts.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

class RelayArtifactSource;

// What an identification found. Category: "unsupported" (the host sent no
// adoption facts), "unrecognized" (refused, Reason says why), "drift" (the
// right pieces, but some were changed by hand: Keys names them),
// "adoptable".
struct termHostAdoptResult {
  std::string Category;
  std::string Reason;
  std::vector<std::string> Keys;

  // Only a recognised result lets an adoption be planned or written.
  bool recognized() const { return Category == "adoptable" || Category == "drift"; }
  friend bool operator==(const termHostAdoptResult&, const termHostAdoptResult&) = default;
};

// The reason codes with their console texts.
const std::map<std::string, std::string, std::less<>>& termHostAdoptReasons();
// The text of a code, or the code itself when it has none.
std::string termHostAdoptReasonText(std::string_view code);
// text, or text + "(" + keys joined by "、" + ")".
std::string withKeys(std::string_view text, const std::vector<std::string>& keys);

// Whether origin normalises and equals a candidate that normalises.
bool entryAmong(std::string_view origin, const std::vector<std::string>& candidates);
// Both are IP addresses and the same one (IPv4 equal to its IPv4-mapped
// IPv6 form).
bool sameIP(std::string_view a, std::string_view b);
// "host:port" of an http(s) URL (the scheme's port when none is given,
// IPv6 hosts in brackets); "" for anything else.
std::string termgwURLHostPort(std::string_view rawURL);
// Equal ports byte for byte, and the same IP or the same host name
// ignoring case.
bool sameHostPort(std::string_view a, std::string_view b);

// The reads loading an identification input needs (the store has them).
class relayAdoptReader {
 public:
  virtual ~relayAdoptReader() = default;
  virtual base::Result<store::DevTermRelay> GetDevTermRelay(const base::Context& ctx, std::string_view relayID) = 0;
  virtual base::Result<store::DevTermRelayHost> GetDevTermRelayHostByRelay(const base::Context& ctx,
                                                                          std::string_view relayID) = 0;
  virtual base::Result<store::DevTermRelayJoinToken> GetDevTermRelayJoinToken(const base::Context& ctx,
                                                                             std::string_view tokenHash) = 0;
};

class storeRelayAdoptReader final : public relayAdoptReader {
 public:
  explicit storeRelayAdoptReader(store::sqliteStore& st) : st_(st) {}
  base::Result<store::DevTermRelay> GetDevTermRelay(const base::Context& ctx, std::string_view relayID) override;
  base::Result<store::DevTermRelayHost> GetDevTermRelayHostByRelay(const base::Context& ctx,
                                                                  std::string_view relayID) override;
  base::Result<store::DevTermRelayJoinToken> GetDevTermRelayJoinToken(const base::Context& ctx,
                                                                     std::string_view tokenHash) override;

 private:
  store::sqliteStore& st_;
};

struct relayAdoptInput {
  bool Eligible = false;
  store::DevTermRelayHost Host;
  protocol::TermRelayHostFacts Facts;  // already cleaned
  std::optional<store::DevTermRelay> Relay;
  std::string ClaimedBy;  // the device whose row binds the named relay
  std::optional<store::DevTermRelayJoinToken> Token;
};

// Reads what the facts' adoption part (or, without one, an adopted or
// releasing row's bound relay) names; store errors other than not found
// are returned unchanged.
base::Result<relayAdoptInput> loadRelayAdoptInput(const base::Context& ctx, relayAdoptReader& r, bool eligible,
                                                  const store::DevTermRelayHost& host,
                                                  const protocol::TermRelayHostFacts& facts);
// A manual relay on a host that has not adopted one.
termHostAdoptResult relayAdoptIdentify(const relayAdoptInput& in);
// The relay of a row that is adopted or releasing.
termHostAdoptResult relayAdoptIdentifyBound(const relayAdoptInput& in);

// "手工中转 <id>" with the category's suffix.
std::string relayAdoptText(std::string_view relayID, std::string_view category, std::string_view reason,
                           const std::vector<std::string>& keys);
// Where the front door's entry site block departs from the baseline; ""
// without drift.
std::string relayHostDriftText(const protocol::TermRelayFrontDoor& fd);
// At most four distinct https coordinator URLs with a dotted host name and
// no path, lower-cased, in the source's order; none without a source.
std::vector<std::string> relayHostCoordURLs(const std::function<std::vector<std::string>()>& source);

// Known terminal-gateway builds by digest: placeholders a deployment replaces.
inline constexpr std::string_view kTermgwBuildV080Amd64 =
    "3f0c6a1e9b2d47c58e6f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f";
inline constexpr std::string_view kTermgwBuildV080Arm64 =
    "8a7b6c5d4e3f20119a8b7c6d5e4f30210a1b2c3d4e5f60718293a4b5c6d7e8f9";
inline constexpr std::string_view kTermgwBuildV081Amd64 =
    "c2d4e6f8a0b1c3d5e7f9a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6";
const std::map<std::string, std::string, std::less<>>& termgwKnownBuilds();

// The version of the build with that digest: a known build, or an artifact
// of a candidate version (the source's latest, extraVersions, the known
// versions) for amd64 or arm64; "" when not recognised.
std::string termgwBuildVersion(std::string_view sha256, RelayArtifactSource* src,
                               const std::vector<std::string>& extraVersions);

struct ttydIdentifyInput {
  bool Eligible = false;
  protocol::TermgwTtydFacts Facts;
  std::optional<store::TermgwHost> Host;  // the host table's row of the facts' host id
  std::string VirtualIP;                  // the device's overlay IPv4 address
  std::string OtherClaimant;              // another device claiming that host id
};
termHostAdoptResult ttydHostIdentify(const ttydIdentifyInput& in);
// The host of "host:port"; "" when it does not split.
std::string listenIP(std::string_view listen);
// Ttyd facts are stale without a report time of their own, or when the
// host's general report is more than 15 minutes newer.
bool ttydFactsStale(const std::optional<store::DevTermRelayHost>& host, const store::TermgwHostAdopt& adopt);

// The reads of the identification index (the store has them).
class ttydIdentifyReader {
 public:
  virtual ~ttydIdentifyReader() = default;
  virtual base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::vector<store::DevTermRelayHost>> ListDevTermRelayHosts(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<store::TermgwHostAdopt>> ListTermgwHostAdopts(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<store::TermgwHost>> ListTermgwHosts(const base::Context& ctx) = 0;
};

class storeTtydIdentifyReader final : public ttydIdentifyReader {
 public:
  explicit storeTtydIdentifyReader(store::sqliteStore& st) : st_(st) {}
  base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<store::DevTermRelayHost>> ListDevTermRelayHosts(const base::Context& ctx) override;
  base::Result<std::vector<store::TermgwHostAdopt>> ListTermgwHostAdopts(const base::Context& ctx) override;
  base::Result<std::vector<store::TermgwHost>> ListTermgwHosts(const base::Context& ctx) override;

 private:
  store::sqliteStore& st_;
};

// A snapshot of the terminal-gateway hosts, the adoption rows of live
// (existing, not detached) devices with their fresh ttyd facts, and who
// claims each host id.
class ttydIndex {
 public:
  struct identified {
    std::optional<protocol::TermgwTtydFacts> Facts;
    termHostAdoptResult Result;
  };
  // Nothing for a device without fresh facts.
  identified identify(const protocol::Device& device, bool eligible) const;

  std::map<std::string, store::TermgwHost, std::less<>> Hosts;
  std::map<std::string, store::TermgwHostAdopt, std::less<>> Adopts;
  std::map<std::string, protocol::TermgwTtydFacts, std::less<>> Fresh;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> Claimants;
};
// hosts: the host table when the caller already holds it; read otherwise.
base::Result<ttydIndex> loadTtydIndex(const base::Context& ctx, ttydIdentifyReader& r,
                                      const std::optional<std::vector<store::TermgwHost>>& hosts);
// "偏差:…", "待接管" or "未识别:…".
std::string ttydAdoptText(std::string_view category, std::string_view reason, const std::vector<std::string>& keys);

}  // namespace coordsvc
