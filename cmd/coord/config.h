// The server's configuration: command-line flags and COORD_ environment
// variables turned once into a Config, plus the checks that interpret a few
// configuration values for start-up.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/coord/flagset.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace coordcmd {

// "usage": wrapped by every command-line usage error (exit status 2).
extern const base::Error errUsage;

// Maps an environment variable name to its value; "" means unset.
using EnvLookup = std::function<std::string(std::string_view)>;

struct Config {
  struct IdentityGroup {
    std::string AdminEmail;
    std::string ServerVIP;
    std::string DBPath;
    std::string Secret;  // never logged
    std::string SecretsFile;
    std::string OwnTermHost;  // the console owner's own terminal host marker; "" for none
    base::Duration AccessTokenTTL{};
    base::Duration RefreshTokenTTL{};
    base::Duration RefreshReplayWindow{};
  } Identity;
  struct ListenGroup {
    std::string Addr;
    std::string TLSAddr;
    std::string WebUIHTTPSURL;
    std::string GwProxySecret;  // never logged
    std::string MetricsAddr;
    std::string AdminAddr;
    std::string GwAuthAddr;
    bool GwAuthPublic = false;  // --gw-auth-addr may be a non-loopback address, on purpose
    bool WebUIPlain = false;
    std::string TerminalUpstream;
  } Listen;
  struct TLSGroup {
    std::string CACert;
    std::string CAKey;
    std::string Host;
  } TLS;
  struct HAGroup {
    std::string RoleFile;
    std::string ReplicationLockFile;
    std::string BoxID;
    std::string NoteForwardURL;
    std::string NotePeerBoxIDs;  // the raw comma list
  } HA;
  struct ReleaseGroup {
    std::string Dir;
  } Release;
  struct MeshGroup {
    std::string OverlayCIDR;
    std::string IPv6Prefix;
    std::vector<std::string> DefaultCoordServers;
    std::string DerpRegionsFile;
    std::string RelayMetricsJSON;  // raw JSON text, parsed at start-up
    std::string GeoIPDB;
  } Mesh;
  std::vector<std::string> DeprecatedWarnings;
};

// parseConfig builds the flag set "coord" (errors and usage to errOut),
// parses args (without the program name) and reads the COORD_ variables
// through env. Help gives ErrHelp; a bad flag or terminal upstream gives an
// error wrapping errUsage; a missing or short single secret, or gateway
// flags that checkGatewayFlags refuses, give a plain error. It reads no
// files and opens nothing.
base::Result<Config> parseConfig(std::span<const std::string> args, const EnvLookup& env, std::ostream& errOut);

// The shortest App Gateway proxy secret accepted.
inline constexpr std::size_t kMinGwProxySecret = 16;

// Refuses, before anything starts, gateway flags that would start cleanly
// and then refuse everything: a --server-vip that is not an address of the
// overlay range, a --gw-proxy-secret (as finally resolved) shorter than
// kMinGwProxySecret bytes, and a --gw-auth-addr that is not a loopback
// address unless --gw-auth-public says so. Empty values are not checked.
base::Result<void> checkGatewayFlags(const Config& c);

// A retired flag still accepted (and ignored) for a while.
struct deprecatedFlag {
  std::string Name;  // without dashes
  bool Bool = false;
  std::string Since;
  std::string RemoveAt;
  std::string Note;
};

// The retired flags of this release: none.
std::span<const deprecatedFlag> deprecatedFlags();

// The flag value of a retired flag: empty text form, any value accepted.
class deprecatedValue : public FlagValue {
 public:
  explicit deprecatedValue(deprecatedFlag row) : row(std::move(row)) {}
  std::string String() const override { return ""; }
  base::Result<void> Set(std::string_view) override {
    seen = true;
    return {};
  }
  bool IsBoolFlag() const override { return row.Bool; }

  deprecatedFlag row;
  bool seen = false;
};

struct deprecatedFlagsSeen {
  std::vector<std::shared_ptr<deprecatedValue>> vals;
  // One warning per retired flag given on the command line, in table order.
  std::vector<std::string> lines() const;
};

// Registers the table's flags; a row naming a live flag ends the process.
deprecatedFlagsSeen registerDeprecatedFlags(FlagSet& fs, std::span<const deprecatedFlag> table);

// Splits a comma list, trims each part, drops empty parts.
std::vector<std::string> splitCoordServers(std::string_view list);

// The reserved terminal host id of the coordinator's own terminal host.
inline constexpr std::string_view kCoordHostID = "coord";

// Checks the slot-note flags against the role and the terminal gateway host
// ids; returns the accepted peer box ids (empty when none).
base::Result<std::set<std::string>> validateNoteFlags(std::string_view boxID, std::string_view forwardURL,
                                                      std::string_view peerBoxIDs, bool writable,
                                                      const std::set<std::string, std::less<>>& hostIDs);

// An "http" or "https" URL with a host and no path beyond "/".
base::Result<void> validateRootHTTPURL(std::string_view url);

// The canonical origin of the console URL, or "" when it has none.
std::string devTermConsoleOrigin(std::string_view consoleURL);
// The same origin when it is https (where browsers are sent to sign in to
// a gateway service), else "".
std::string gatewayConsoleOrigin(std::string_view consoleURL);

}  // namespace coordcmd
