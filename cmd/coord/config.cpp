// Flags and COORD_ environment variables read into a Config, and the checks
// of the values that need interpreting.
#include "cmd/coord/config.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "cmd/coord/listeners.h"
#include "internal/base/file.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordrole/role.h"
#include "internal/devtermproto/origin.h"
#include "internal/webui/terminals/terminal_proxy.h"

namespace coordcmd {

// Wrapped as the cause of command-line errors, so that a caller can recognise them with base::Is
// whatever their text says.
const base::Error errUsage("usage");

namespace {

// The unexpected value converts to a failed Result of whatever type, so functions with different
// results can all return it directly.
std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

// An error with text "<prefix><cause>" that keeps cause recognisable.
base::Error wrapf(std::string prefix, const base::Error& cause) {
  // Nothing is put between the two parts; the prefix has to end in its own ": ".
  return base::Error::WithCause(prefix + cause.Text(), cause);
}

// "usage: <message>", recognisable as errUsage.
base::Error usageError(std::string_view message) {
  return base::Error::WithCause(fmt::format("{}: {}", errUsage.Text(), message), errUsage);
}

// A variable set to the empty text counts as unset: with COORD_ADDR empty the default address is
// used.
std::string envOr(const EnvLookup& env, std::string_view name, std::string_view def) {
  std::string v = env(name);
  return v.empty() ? std::string(def) : v;
}

// The gateway's proxy secret: from --gw-proxy-secret, else from
// COORD_GW_PROXY_SECRET, else from the file COORD_GW_PROXY_SECRET_FILE
// names (its trailing line end dropped). The flag is there for every local
// user to read in `ps`; the file (mode 0600) keeps it out of the process's
// arguments and environment alike.
base::Result<void> readGwProxySecret(Config& c, const EnvLookup& env) {
  // The first source that is not empty wins, and the later ones are not looked at. With the flag
  // or COORD_GW_PROXY_SECRET set, the file is not even opened.
  if (!c.Listen.GwProxySecret.empty()) return {};
  c.Listen.GwProxySecret = env("COORD_GW_PROXY_SECRET");
  if (!c.Listen.GwProxySecret.empty()) return {};
  const std::string file = env("COORD_GW_PROXY_SECRET_FILE");
  // No source at all is allowed and leaves the secret empty, which disables the gateway-auth
  // endpoint.
  if (file.empty()) return {};
  auto text = base::ReadFile(file);
  // A file that was named but cannot be read is an error; going on without a secret would hide the
  // mistake.
  if (!text) return base::Fail(wrapf("COORD_GW_PROXY_SECRET_FILE: ", text.error()));
  // A view into text, so the secret is copied out below before text goes away.
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  // Tested after the line ends are gone, so a file holding just a newline counts as empty. Spaces
  // are not removed and remain part of the secret.
  if (v.empty()) return failText(fmt::format("COORD_GW_PROXY_SECRET_FILE {}: the file is empty", base::Quote(file)));
  c.Listen.GwProxySecret = std::string(v);
  return {};
}

// The server's 23 flags, in the order of the usage text.
void registerServerFlags(FlagSet& fs, Config& c) {
  // The flags write straight into the fields of c, so c has to stay in place until Parse has run.
  fs.StringVar(c.Listen.MetricsAddr, "metrics-addr", "127.0.0.1:9091",
               "Prometheus /metrics listener address; empty to disable");
  fs.StringVar(c.Listen.AdminAddr, "admin-addr", "127.0.0.1:8082",
               "localhost-only admin listener for the remote-diagnostics enqueue/get API; empty disables. MUST stay "
               "loopback (no auth on these routes).");
  fs.StringVar(c.Listen.GwAuthAddr, "gw-auth-addr", "127.0.0.1:8099",
               "private loopback listener serving /gw/auth (App Gateway Caddy forward_auth target); empty disables. "
               "MUST stay loopback — the shared proxy secret is the only gate.");
  fs.BoolVar(c.Listen.WebUIPlain, "webui-plain", false,
             "mount the web console on the plain HTTP listener (for dev/test without TLS; never use in production)");
  // parseConfig checks this value right after parsing, the default included.
  fs.StringVar(c.Listen.TerminalUpstream, "terminal-upstream", "127.0.0.1:7681",
               "the LOCAL ttyd the web console's /ui/admin/terminal/ reverse-proxies to: host:port (loopback TCP), or "
               "unix:/abs/path.sock when ttyd runs with --interface <path> (K13: the socket lives in a root-only 0700 "
               "dir, so no loopback port is left for a tenant shell to squat; both forms pass through "
               "newLocalTerminalProxy; any other shape — empty, no numeric port, a relative unix: path — and coord "
               "refuses to start). Remote termgw hosts are unaffected. Dial failures surface as a readable 502.");
  fs.StringVar(c.Mesh.DerpRegionsFile, "derp-regions-file", "", "path to JSON file with []DerpRegion");
  // An empty value sends readGwProxySecret on to the environment, so giving the flag as empty does
  // not switch the endpoint off while one of the variables is set.
  fs.StringVar(c.Listen.GwProxySecret, "gw-proxy-secret", "",
               "shared secret Caddy injects as X-Gw-Proxy-Secret on /gw/auth forward_auth calls; empty disables the "
               "gateway-auth endpoint (fail-closed)");
  fs.StringVar(c.Listen.TLSAddr, "tls-addr", "", "HTTPS+mTLS listener address (e.g. :8443); empty disables");
  fs.StringVar(c.TLS.CACert, "ca-cert", "", "CA cert PEM file for issuing/verifying client certs (requires --ca-key)");
  fs.StringVar(c.TLS.CAKey, "ca-key", "", "CA key PEM file (requires --ca-cert)");
  fs.StringVar(c.TLS.Host, "tls-host", "",
               "comma-separated extra SANs for the generated server cert (loopback always included)");
  fs.StringVar(
      c.Listen.WebUIHTTPSURL, "webui-https-url", "",
      "public HTTPS base URL of the web console; if set, the plain listener 308-redirects /ui to it. ALSO the source "
      "of the /download one-liners' fetch base (its ORIGIN, path stripped): that origin must serve /v1/release/* with "
      "a PUBLICLY-TRUSTED cert, because machines with nothing installed run those commands");
  fs.StringVar(c.Identity.AdminEmail, "admin-email", "",
               "if set, only this account (by email, case-insensitive) may use the web console; empty = no gate");
  fs.StringVar(c.Mesh.GeoIPDB, "geoip-db", "",
               "path to ip2region .xdb for endpoint-IP classification (empty disables; IPs are still recorded)");
  fs.StringVar(
      c.Release.Dir, "release-dir", "",
      "v1.18.0: directory containing release artifacts (manifest.json + binaries). Empty disables /v1/release/*.");
  // checkGatewayFlags requires a value given here to lie inside COORD_OVERLAY_CIDR.
  fs.StringVar(c.Identity.ServerVIP, "server-vip", "",
               "overlay VIP of the mesh server device; devices page shows each device's speed/latency to it. Empty "
               "hides the column.");
  fs.StringVar(c.HA.RoleFile, "role-file", "",
               "REQUIRED for HA: path to the non-replicated role marker containing 'primary' or 'standby'. coord "
               "refuses to start if unset/missing/invalid (design §4.6).");
  fs.StringVar(c.HA.ReplicationLockFile, "replication-lock-file", "",
               "path to the replication-target lock sentinel; when present coord forces read-only standby regardless "
               "of --role-file (invariant #8).");
  // parseConfig just stores this flag, --note-forward-url and --note-peer-box-ids. Their rules
  // depend on the role of the box and on the known termgw host ids, which validateNoteFlags takes
  // as arguments.
  fs.StringVar(c.HA.BoxID, "box-id", "",
               "non-replicated per-box identity for the terminal slot-note key space (HA standby isolation). Empty = "
               "unconfigured (own 'local' notes share the reserved 'local' key). Validated by coordrole.ValidateBoxID; "
               "must not collide with a termgw host id (the termgw_hosts table).");
  fs.StringVar(c.HA.NoteForwardURL, "note-forward-url", "",
               "standby-only: root http(s) URL of the PRIMARY coord this box forwards slot-note edits to (POST "
               "/internal/slot-note). Requires --box-id; forbidden on a primary. A standby with --box-id but no "
               "--note-forward-url is a half-config and refused.");
  fs.StringVar(
      c.HA.NotePeerBoxIDs, "note-peer-box-ids", "",
      "primary-only: comma-separated standby box ids whose forwarded slot-note writes this box accepts on POST "
      "/internal/slot-note. Each validated by coordrole.ValidateBoxID and cross-checked against the termgw host "
      "registry (the termgw_hosts table); deduplicated. Empty = endpoint not mounted (path 404s).");
  fs.StringVar(c.Identity.OwnTermHost, "own-term-host", "",
               "text naming the console owner's own terminal host (matched in lower case against its hostname, and "
               "against its termgw host id); the apply confirm sheet then warns that the restart also cuts the "
               "owner's own web terminal. Empty = no host is marked");
  // Lifts the loopback rule alone; the minimum length of the secret still applies.
  fs.BoolVar(c.Listen.GwAuthPublic, "gw-auth-public", false,
             "let --gw-auth-addr listen on a non-loopback address (Caddy on another host), on purpose: only the "
             "proxy secret then guards /gw/auth and /gw/home. Without it a non-loopback --gw-auth-addr is refused");
}

// The retired flags of this release.
const std::vector<deprecatedFlag> kDeprecatedFlags = {};

}  // namespace

// The span views a constant of this file, so it stays valid while the program runs. With an empty
// table, registration adds nothing and no warnings arise.
std::span<const deprecatedFlag> deprecatedFlags() { return kDeprecatedFlags; }

// Keeps retired flags acceptable to the parser, so that an old command line still starts. Call it
// after the live flags are registered, since the check for a clash finds just what is already in
// fs.
deprecatedFlagsSeen registerDeprecatedFlags(FlagSet& fs, std::span<const deprecatedFlag> table) {
  deprecatedFlagsSeen seen;
  for (const auto& row : table) {
    if (fs.Lookup(row.Name)) {
      // Goes to Fatal and not into a returned error, because the mistake lies in the table and not
      // in the user's arguments.
      base::Fatal(fmt::format(
          "deprecatedFlags: --{} is still a live flag; delete the flag before adding it to the table", row.Name));
    }
    // Shared between the flag set, through which parsing reaches it, and the returned record,
    // which is asked afterwards whether the flag was seen.
    auto v = std::make_shared<deprecatedValue>(row);
    fs.Var(v, row.Name,
           fmt::format("deprecated since {}, ignored; remove before {}: {}", row.Since, row.RemoveAt, row.Note));
    seen.vals.push_back(std::move(v));
  }
  return seen;
}

// One warning for each retired flag that was used, in table order. Useful only after Parse, since
// before it no flag has been seen.
std::vector<std::string> deprecatedFlagsSeen::lines() const {
  std::vector<std::string> out;
  for (const auto& v : vals) {
    if (v->seen) {
      out.push_back(
          fmt::format("warn: flag --{} is deprecated and ignored (remove before {})", v->row.Name, v->row.RemoveAt));
    }
  }
  return out;
}

// Splits at commas, trims the parts and drops empty ones: "a, ,b," gives a and b, and an empty
// text gives an empty list. Order and duplicates are kept.
std::vector<std::string> splitCoordServers(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = list.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest.
    std::string_view part = base::TrimSpace(list.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    // Has to come before the cut below: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Flags come first, then the environment, then the checks that need both. The first failure is
// returned, and no partly filled Config gets out.
base::Result<Config> parseConfig(std::span<const std::string> args, const EnvLookup& env, std::ostream& errOut) {
  Config c;
  FlagSet fs("coord", errOut);
  registerServerFlags(fs, c);
  auto retired = registerDeprecatedFlags(fs, deprecatedFlags());

  if (auto parsed = fs.Parse(args); !parsed) {
    // Help is handed back as it is, without errUsage, so the caller can tell a request for help
    // from a mistake.
    if (base::Is(parsed.error(), ErrHelp)) return base::Fail(parsed.error());
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", errUsage.Text(), parsed.error().Text()), errUsage));
  }
  // Has to wait for Parse, which is what marks the retired flags as seen.
  c.DeprecatedWarnings = retired.lines();

  // The reason goes to errOut, with the offending value quoted, and also into the returned usage
  // error.
  if (auto up = webui::CheckTerminalUpstream(c.Listen.TerminalUpstream); !up) {
    errOut << fmt::format("coord: --terminal-upstream {}: {}\n", base::Quote(c.Listen.TerminalUpstream),
                          up.error().Text());
    errOut.flush();
    return base::Fail(usageError(fmt::format("--terminal-upstream: {}", up.error().Text())));
  }

  c.Listen.Addr = envOr(env, "COORD_ADDR", "127.0.0.1:8080");
  c.Identity.DBPath = envOr(env, "COORD_DB", "./coord.db");
  c.Identity.SecretsFile = env("COORD_SECRETS_FILE");
  c.Identity.Secret = env("COORD_SECRET");
  // With a secrets file, COORD_SECRET is neither required nor measured, though it is still stored.
  // Without one it must be there and have at least 32 bytes: 31 are refused, 32 pass.
  if (c.Identity.SecretsFile.empty()) {
    if (c.Identity.Secret.empty()) {
      return failText("either COORD_SECRET (single) or COORD_SECRETS_FILE (rotation mode) must be set");
    }
    if (c.Identity.Secret.size() < 32) return failText("COORD_SECRET must be set to a value >= 32 bytes");
  }

  // Before checkGatewayFlags, so that the length rule there covers a secret from the environment
  // or a file as well as one from the flag.
  TRY(readGwProxySecret(c, env));

  using namespace std::chrono_literals;
  // These three lifetimes are fixed here; neither a flag nor a variable changes them.
  c.Identity.AccessTokenTTL = 24h;
  c.Identity.RefreshTokenTTL = 180 * 24h;
  c.Identity.RefreshReplayWindow = 1h;

  c.Mesh.OverlayCIDR = envOr(env, "COORD_OVERLAY_CIDR", "10.168.0.0/16");
  // An unset variable gives an empty list, as there is no default.
  c.Mesh.DefaultCoordServers = splitCoordServers(env("COORD_DEFAULT_SERVERS"));
  c.Mesh.RelayMetricsJSON = env("COORD_RELAY_METRICS");
  c.Mesh.IPv6Prefix = envOr(env, "COORD_IPV6_PREFIX", "fd5e:9a2c:4b71:1::/64");
  // Last, because it reads the overlay range and the proxy secret filled in above.
  TRY(checkGatewayFlags(c));
  return c;
}

// Checks the server VIP, the proxy secret and the gateway-auth address in that order and reports
// the first that fails. Each check is passed over when its value is empty.
base::Result<void> checkGatewayFlags(const Config& c) {
  if (const std::string& vip = c.Identity.ServerVIP; !vip.empty()) {
    // A bad overlay range is the allocator's to report.
    if (auto overlay = base::ParsePrefix(c.Mesh.OverlayCIDR)) {
      auto ip = base::ParseAddr(vip);
      if (!ip || !overlay->Contains(*ip)) {
        return failText(fmt::format(
            "--server-vip {} is not an address of the overlay range {} (COORD_OVERLAY_CIDR): it must be the overlay "
            "VIP of the mesh server device, or every App Gateway target would be refused",
            base::Quote(vip), c.Mesh.OverlayCIDR));
      }
    }
  }
  // Zero is let through, because no secret means the endpoint is off; a short secret would leave
  // it on behind a weak gate.
  if (const std::size_t n = c.Listen.GwProxySecret.size(); n > 0 && n < kMinGwProxySecret) {
    return failText(fmt::format("--gw-proxy-secret must be at least {} bytes (got {}): it is the only gate of /gw/auth",
                                kMinGwProxySecret, n));
  }
  // An empty address means no listener, so there is nothing to check. An address such as ":8099"
  // has an empty host, which stands for every interface, and is refused unless --gw-auth-public is
  // given.
  if (!c.Listen.GwAuthAddr.empty() && !c.Listen.GwAuthPublic && !isLoopbackListenAddr(c.Listen.GwAuthAddr)) {
    return failText(fmt::format(
        "--gw-auth-addr {} is not a loopback address (127.0.0.0/8, ::1 or localhost; an empty host means every "
        "interface): the proxy secret would be the only gate of /gw/auth and /gw/home; keep it on loopback, or add "
        "--gw-auth-public to open it on purpose",
        base::Quote(c.Listen.GwAuthAddr)));
  }
  return {};
}

// Checks the box id, then the forward URL against the role, then the peer list, and returns the
// accepted peer ids. An empty set is a valid result. Here writable means primary, and hostIDs are
// the termgw host ids that box ids must stay clear of.
base::Result<std::set<std::string>> validateNoteFlags(std::string_view boxID, std::string_view forwardURL,
                                                      std::string_view peerBoxIDs, bool writable,
                                                      const std::set<std::string, std::less<>>& hostIDs) {
  // No box id is allowed and means unconfigured; the rules below then apply just to the other two
  // flags.
  if (!boxID.empty()) {
    if (auto v = coordrole::ValidateBoxID(boxID); !v) return base::Fail(wrapf("--box-id: ", v.error()));
    if (boxID == kCoordHostID) {
      return failText(fmt::format(
          "--box-id {} collides with the coord box's own registry id (webterm.CoordHostID); the box-identity and "
          "termgw-host key spaces must stay disjoint",
          base::Quote(boxID)));
    }
    // The set compares with std::less<>, so the view is looked up without building a string.
    if (hostIDs.contains(boxID)) {
      return failText(
          fmt::format("--box-id {} collides with a termgw host id (COORD_TERMGW_HOSTS or the termgw_hosts table); the "
                      "box-identity and termgw-host key spaces must stay disjoint",
                      base::Quote(boxID)));
    }
  }
  // Allowed are a primary with or without a box id and no URL, a standby with neither, and a
  // standby with both. A URL on a primary, a URL without a box id, and a standby with an id but no
  // URL are refused.
  if (!forwardURL.empty()) {
    if (boxID.empty()) {
      return failText(
          "--note-forward-url requires --box-id (a forward target with no box identity is half-configured)");
    }
    if (writable) {
      return failText(
          "--note-forward-url is forbidden on a writable (primary) box: a primary writes its own store directly and "
          "never forwards; drop --note-forward-url (or the box is not actually the primary)");
    }
    if (auto v = validateRootHTTPURL(forwardURL); !v) return base::Fail(wrapf("--note-forward-url: ", v.error()));
  } else if (!writable && !boxID.empty()) {
    return failText(
        "--box-id is set on a standby (read-only) box but --note-forward-url is missing: a standby can read its own "
        "notes but must forward edits to the primary \xE2\x80\x94 set --note-forward-url, or clear --box-id");
  }

  // Cut like the list in splitCoordServers, but each entry passes the same three tests as
  // --box-id, and the set drops repeats: "b2, b2,,b3" gives b2 and b3. The first bad entry ends
  // the check and is named in the error.
  std::set<std::string> peers;
  std::string_view rest = peerBoxIDs;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view id = base::TrimSpace(rest.substr(0, comma));
    if (!id.empty()) {
      if (auto v = coordrole::ValidateBoxID(id); !v) {
        return base::Fail(wrapf(fmt::format("--note-peer-box-ids entry {}: ", base::Quote(id)), v.error()));
      }
      if (id == kCoordHostID) {
        return failText(fmt::format(
            "--note-peer-box-ids entry {} collides with the coord box's own registry id (webterm.CoordHostID); peer "
            "box ids and termgw host keys must stay disjoint",
            base::Quote(id)));
      }
      if (hostIDs.contains(id)) {
        return failText(fmt::format(
            "--note-peer-box-ids entry {} collides with a termgw host id (COORD_TERMGW_HOSTS or the termgw_hosts "
            "table); peer box ids and termgw host keys must stay disjoint",
            base::Quote(id)));
      }
      peers.emplace(id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Asks for the parsed peers and not the raw text, so a list of nothing but commas is harmless on
  // a standby. A malformed entry is reported before the wrong role is.
  if (!peers.empty() && !writable) {
    return failText(
        "--note-peer-box-ids is set on a standby (read-only) box: the /internal/slot-note receiver only functions on "
        "the primary (it 503s while read-only); configure peer box ids on the primary only");
  }
  return peers;
}

base::Result<void> validateRootHTTPURL(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u) return base::Fail(wrapf("parse url: ", u.error()));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return failText(fmt::format("url scheme must be http or https, got {}", base::Quote(u->Scheme)));
  }
  if (u->Host.empty()) return failText("url must include a host");
  if (!u->Path.empty() && u->Path != "/") {
    return failText(fmt::format("url must be a root URL (no path), got path {}", base::Quote(u->Path)));
  }
  return {};
}

std::string devTermConsoleOrigin(std::string_view consoleURL) {
  auto u = base::ParseUrl(consoleURL);
  if (!u || u->Host.empty()) return "";
  auto origin = devtermproto::NormalizeOrigin(u->Scheme + "://" + u->Host);
  return origin ? *origin : "";
}

// The same origin, but for https alone. An http console gives the empty text, just like an
// unusable URL, so callers cannot tell the two apart.
std::string gatewayConsoleOrigin(std::string_view consoleURL) {
  std::string origin = devTermConsoleOrigin(consoleURL);
  return origin.starts_with("https://") ? origin : "";
}

}  // namespace coordcmd
