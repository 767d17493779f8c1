/*
 * Pins down how the coordinator's command line and COORD_ variables become a Config, and which
 * start-up values are refused, down to the exact error text. The parsing tests hand parseConfig an
 * argument list, a lookup made by envOf from a map, and a string stream that collects what would
 * be printed, then compare the returned fields or error. The other tests call the retired-flag,
 * slot-note, origin and list-splitting helpers directly. Most tests loop over a table of rows
 * whose name or input labels a failure. A rewording of a message, flag or default in the code
 * under test has to be repeated here.
 */
#include "cmd/coord/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace coordcmd {
namespace {

using namespace std::chrono_literals;

// 32 bytes is the shortest COORD_SECRET that passes in single-secret mode; the 31-byte row in the
// Failures table covers the other side of that limit.
const std::string kSecret32(32, 's');

// The returned lookup owns its map, moved into the closure, so it can outlive the caller's
// temporary. A name that is absent gives the same "" as a name set to "", which is what EnvLookup
// means by unset; a test therefore cannot tell the two apart.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Supplies only the secret, the one setting without which parseConfig fails, so each other value
// seen here is a built-in default. Changing a default in the parser must fail this test.
TEST(ParseConfig, Defaults) {
  std::ostringstream err;
  auto c = parseConfig({}, envOf({{"COORD_SECRET", kSecret32}}), err);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Listen.Addr, "127.0.0.1:8080");
  EXPECT_EQ(c->Identity.DBPath, "./coord.db");
  EXPECT_EQ(c->Listen.MetricsAddr, "127.0.0.1:9091");
  EXPECT_EQ(c->Listen.AdminAddr, "127.0.0.1:8082");
  EXPECT_EQ(c->Listen.GwAuthAddr, "127.0.0.1:8099");
  EXPECT_EQ(c->Listen.TerminalUpstream, "127.0.0.1:7681");
  EXPECT_EQ(c->Listen.TLSAddr, "");
  EXPECT_FALSE(c->Listen.WebUIPlain);
  EXPECT_EQ(c->Mesh.OverlayCIDR, "10.168.0.0/16");
  EXPECT_EQ(c->Mesh.IPv6Prefix, "fd5e:9a2c:4b71:1::/64");
  EXPECT_TRUE(c->Mesh.DefaultCoordServers.empty());
  EXPECT_EQ(c->HA.RoleFile, "");
  EXPECT_EQ(c->Identity.OwnTermHost, "");
  EXPECT_EQ(c->Identity.Secret, kSecret32);
  EXPECT_EQ(c->Identity.AccessTokenTTL, 24h);
  // 180 days, written as 180 * 24h = 4320 hours.
  EXPECT_EQ(c->Identity.RefreshTokenTTL, 180 * 24h);
  EXPECT_EQ(c->Identity.RefreshReplayWindow, 1h);
  EXPECT_TRUE(c->DeprecatedWarnings.empty());
  // A successful parse prints nothing; the error stream is for usage errors and help.
  EXPECT_EQ(err.str(), "");
}

// Mixes the accepted spellings: one dash or two, and the value after "=" or as the next argument.
// It also covers repeated flags, where the last one wins, and the different treatment of empty
// flags and empty variables.
TEST(ParseConfig, FlagsAndEnvironment) {
  std::ostringstream err;
  // The bare -webui-plain is followed by another flag and must not swallow it as a value. "stray"
  // is the first argument that is neither a flag nor a flag's value, so parsing ends there.
  std::vector<std::string> args = {"-metrics-addr=",
                                   "--tls-addr",
                                   ":8443",
                                   "-webui-plain",
                                   "--role-file=/etc/r",
                                   "-box-id",
                                   "b1",
                                   "--box-id=b2",
                                   "-note-peer-box-ids",
                                   " b1, ,b2",
                                   "--webui-plain=false",
                                   "--own-term-host=Lab-Term",
                                   "stray",
                                   "-admin-addr=ignored"};
  // With COORD_SECRETS_FILE set, the five-byte COORD_SECRET is no obstacle: the 32-byte minimum
  // belongs to single-secret mode. The test never creates the secrets file, so success also shows
  // that parsing does not depend on its being there.
  auto c = parseConfig(args,
                       envOf({{"COORD_SECRETS_FILE", "/etc/velta/secrets"},
                              {"COORD_SECRET", "short"},
                              {"COORD_ADDR", ""},
                              {"COORD_DB", ""},
                              {"COORD_OVERLAY_CIDR", ""},
                              {"COORD_IPV6_PREFIX", ""},
                              {"COORD_DEFAULT_SERVERS", " https://a.example , ,https://b.example,"},
                              {"COORD_RELAY_METRICS", "{\"r1\": \"http://x\"}"}}),
                       err);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Listen.MetricsAddr, "");
  EXPECT_EQ(c->Listen.TLSAddr, ":8443");
  // The bare flag turned this on, and the later --webui-plain=false turned it off again.
  EXPECT_FALSE(c->Listen.WebUIPlain);
  EXPECT_EQ(c->Listen.AdminAddr, "127.0.0.1:8082");  // after the stray argument: ignored
  EXPECT_EQ(c->HA.RoleFile, "/etc/r");
  EXPECT_EQ(c->HA.BoxID, "b2");
  // The list stays exactly as typed, blanks and empty parts included; validateNoteFlags does the
  // splitting and trimming later.
  EXPECT_EQ(c->HA.NotePeerBoxIDs, " b1, ,b2");
  EXPECT_EQ(c->Identity.OwnTermHost, "Lab-Term");
  // Empty defaulted variables take their defaults.
  EXPECT_EQ(c->Listen.Addr, "127.0.0.1:8080");
  EXPECT_EQ(c->Identity.DBPath, "./coord.db");
  EXPECT_EQ(c->Mesh.OverlayCIDR, "10.168.0.0/16");
  EXPECT_EQ(c->Mesh.IPv6Prefix, "fd5e:9a2c:4b71:1::/64");
  // The variable splits into four parts at its three commas; the blank one in the middle and the
  // empty one after the last comma are dropped, leaving two trimmed URLs.
  EXPECT_EQ(c->Mesh.DefaultCoordServers, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(c->Mesh.RelayMetricsJSON, "{\"r1\": \"http://x\"}");
  EXPECT_EQ(c->Identity.SecretsFile, "/etc/velta/secrets");
}

// Each row must make parseConfig fail, and is checked for the error text, the kind of error and
// what was printed. Usage errors are printed as well as returned, while secret and gateway errors
// are only returned, so the caller has to report those.
TEST(ParseConfig, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Whether the error wraps errUsage or ErrHelp. Both false means a plain error, as for a
    // missing secret or a refused gateway flag.
    bool usage, help;
    std::string err;     // error text
    std::string stderr;  // start of what was printed
  };
  // The smallest environment that parses, so that a row using it fails for its flags and not for a
  // missing secret.
  std::map<std::string, std::string> ok = {{"COORD_SECRET", kSecret32}};
  for (const auto& c : std::vector<Case>{
           {"help", {"-h"}, ok, false, true, "flag: help requested", "Usage of coord:\n  -metrics-addr string\n"},
           {"undefined flag",
            {"--bogus"},
            ok,
            true,
            false,
            "usage: flag provided but not defined: -bogus",
            "flag provided but not defined: -bogus\nUsage of coord:\n"},
           {"missing value",
            {"-role-file"},
            ok,
            true,
            false,
            "usage: flag needs an argument: -role-file",
            "flag needs an argument: -role-file\n"},
           {"no secret",
            {},
            {},
            false,
            false,
            "either COORD_SECRET (single) or COORD_SECRETS_FILE (rotation mode) must be set",
            ""},
           {"31-byte secret",
            {},
            {{"COORD_SECRET", std::string(31, 's')}},
            false,
            false,
            "COORD_SECRET must be set to a value >= 32 bytes",
            ""},
           {"relative unix socket",
            {"--terminal-upstream", "unix:rel.sock"},
            ok,
            true,
            false,
            "usage: --terminal-upstream: unix socket path must be absolute, got \"rel.sock\"",
            "coord: --terminal-upstream \"unix:rel.sock\": unix socket path must be absolute, got \"rel.sock\"\n"},
           {"server vip not an address",
            {"--server-vip", "not-an-ip"},
            ok,
            false,
            false,
            "--server-vip \"not-an-ip\" is not an address of the overlay range 10.168.0.0/16 (COORD_OVERLAY_CIDR): it "
            "must be the overlay VIP of the mesh server device, or every App Gateway target would be refused",
            ""},
           {"server vip outside the overlay",
            {"--server-vip=8.8.8.8"},
            ok,
            false,
            false,
            "--server-vip \"8.8.8.8\" is not an address of the overlay range 10.168.0.0/16 (COORD_OVERLAY_CIDR): it "
            "must be the overlay VIP of the mesh server device, or every App Gateway target would be refused",
            ""},
           {"server vip with trailing text",
            {"--server-vip=10.168.0.254 }"},
            ok,
            false,
            false,
            "--server-vip \"10.168.0.254 }\" is not an address of the overlay range 10.168.0.0/16 (COORD_OVERLAY_CIDR): "
            "it must be the overlay VIP of the mesh server device, or every App Gateway target would be refused",
            ""},
           {"server vip outside a configured overlay",
            {"--server-vip=10.168.0.254"},
            {{"COORD_SECRET", kSecret32}, {"COORD_OVERLAY_CIDR", "10.200.0.0/16"}},
            false,
            false,
            "--server-vip \"10.168.0.254\" is not an address of the overlay range 10.200.0.0/16 (COORD_OVERLAY_CIDR): "
            "it must be the overlay VIP of the mesh server device, or every App Gateway target would be refused",
            ""},
           {"one-byte proxy secret",
            {"--gw-proxy-secret=x"},
            ok,
            false,
            false,
            "--gw-proxy-secret must be at least 16 bytes (got 1): it is the only gate of /gw/auth",
            ""},
           {"15-byte proxy secret",
            {"--gw-proxy-secret", std::string(15, 'p')},
            ok,
            false,
            false,
            "--gw-proxy-secret must be at least 16 bytes (got 15): it is the only gate of /gw/auth",
            ""},
           {"gateway auth on every interface",
            {"--gw-auth-addr=0.0.0.0:8099"},
            ok,
            false,
            false,
            "--gw-auth-addr \"0.0.0.0:8099\" is not a loopback address (127.0.0.0/8, ::1 or localhost; an empty host "
            "means every interface): the proxy secret would be the only gate of /gw/auth and /gw/home; keep it on "
            "loopback, or add --gw-auth-public to open it on purpose",
            ""},
           {"gateway auth with an empty host",
            {"--gw-auth-addr=:8099"},
            ok,
            false,
            false,
            "--gw-auth-addr \":8099\" is not a loopback address (127.0.0.0/8, ::1 or localhost; an empty host means "
            "every interface): the proxy secret would be the only gate of /gw/auth and /gw/home; keep it on loopback, "
            "or add --gw-auth-public to open it on purpose",
            ""},
           {"upstream checked before the secret",
            {"--terminal-upstream=unix:"},
            {},
            true,
            false,
            "usage: --terminal-upstream: unix: form needs a socket path (unix:/abs/path.sock)",
            "coord: --terminal-upstream \"unix:\": unix: form needs a socket path (unix:/abs/path.sock)\n"},
       }) {
    // A new stream for each row, since output left from an earlier row would break the prefix and
    // emptiness checks below.
    std::ostringstream err;
    auto cfg = parseConfig(c.args, envOf(c.env), err);
    // Must be an ASSERT: the lines below read cfg.error(), which exists only when there is no
    // value. It ends the whole test, so later rows are not run after it fails.
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.err) << c.name;
    EXPECT_EQ(base::Is(cfg.error(), errUsage), c.usage) << c.name;
    EXPECT_EQ(base::Is(cfg.error(), ErrHelp), c.help) << c.name;
    // Only the start is compared, because the full flag listing can follow the message.
    EXPECT_TRUE(err.str().starts_with(c.stderr)) << c.name << ": " << err.str();
    // Every string starts with "", so a row that expects silence needs this exact comparison; the
    // prefix check alone would pass whatever was printed.
    if (c.stderr.empty()) {
      EXPECT_EQ(err.str(), "") << c.name;
    }
  }
}

// What the gateway checks let through: values of the right shape, a
// non-loopback gateway-auth address asked for on purpose, and empty values.
TEST(ParseConfig, GatewayFlagsAccepted) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{
           {"none given", {}},
           {"all empty", {"--server-vip=", "--gw-proxy-secret=", "--gw-auth-addr="}},
           {"in range, 16 bytes, loopback",
            {"--server-vip=10.168.0.254", "--gw-proxy-secret=" + std::string(16, 'p'), "--gw-auth-addr=[::1]:8099"}},
           {"localhost", {"--gw-auth-addr=localhost:8099"}},
           {"public on purpose", {"--gw-auth-addr=0.0.0.0:8099", "--gw-auth-public"}},
       }) {
    std::ostringstream err;
    auto cfg = parseConfig(c.args, envOf({{"COORD_SECRET", kSecret32}}), err);
    // The text after << is evaluated only when the check fails, so cfg.error() is not touched
    // while a value is present.
    EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
  }
}

// The gateway's proxy secret from the flag, the environment or a file, in
// that order of precedence.
TEST(ParseConfig, GatewayProxySecretFromFlagEnvironmentOrFile) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's files. The name ending in ".missing" is never created, which is what its row relies
  // on.
  const std::string file = ::testing::TempDir() + "gw_proxy_secret_" + std::to_string(::getpid());
  const std::string missing = file + ".missing", empty = file + ".empty";
  {
    // Both streams are temporaries, closed and flushed at the end of their statement, so the
    // contents are on disk before parseConfig opens the files.
    std::ofstream(file) << "from-the-file-0123456789\n";
    // Holds a single line end, not zero bytes: once the line end is dropped nothing remains, and
    // that has to be reported as an empty file instead of passing as "no secret".
    std::ofstream(empty) << "\n";
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string secret;  // "" when it fails
    std::string err;
  };
  // Where several sources are set, each holds a different text, so the result shows which one was
  // used. The last row proves that the length check runs on the resolved value: "short" comes from
  // the environment, yet is refused as 5 bytes under the flag's name.
  for (const auto& c : std::vector<Case>{
           {"none", {}, {}, "", ""},
           {"flag", {"--gw-proxy-secret", "from-the-flag-0123456"}, {}, "from-the-flag-0123456", ""},
           {"environment", {}, {{"COORD_GW_PROXY_SECRET", "from-the-env-0123456"}}, "from-the-env-0123456", ""},
           {"file, its line end dropped", {}, {{"COORD_GW_PROXY_SECRET_FILE", file}}, "from-the-file-0123456789", ""},
           {"flag before environment and file",
            {"--gw-proxy-secret=from-the-flag-0123456"},
            {{"COORD_GW_PROXY_SECRET", "from-the-env-0123456"}, {"COORD_GW_PROXY_SECRET_FILE", file}},
            "from-the-flag-0123456",
            ""},
           {"environment before file",
            {},
            {{"COORD_GW_PROXY_SECRET", "from-the-env-0123456"}, {"COORD_GW_PROXY_SECRET_FILE", file}},
            "from-the-env-0123456",
            ""},
           {"missing file",
            {},
            {{"COORD_GW_PROXY_SECRET_FILE", missing}},
            "",
            "COORD_GW_PROXY_SECRET_FILE: open " + missing + ": no such file or directory"},
           {"empty file",
            {},
            {{"COORD_GW_PROXY_SECRET_FILE", empty}},
            "",
            "COORD_GW_PROXY_SECRET_FILE \"" + empty + "\": the file is empty"},
           {"a short one from the environment is checked too",
            {},
            {{"COORD_GW_PROXY_SECRET", "short"}},
            "",
            "--gw-proxy-secret must be at least 16 bytes (got 5): it is the only gate of /gw/auth"},
       }) {
    // Adds the row's name to any failure below, as those checks do not print it themselves.
    SCOPED_TRACE(c.name);
    // The row is const, so the secret goes into a copy. Without it, parsing would fail on the
    // missing COORD_SECRET before the proxy secret could be judged.
    auto env = c.env;
    env["COORD_SECRET"] = kSecret32;
    std::ostringstream err;
    auto cfg = parseConfig(c.args, envOf(env), err);
    if (!c.err.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Text(), c.err);
      // A row that expects an error ends here; the checks below need a value.
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->Listen.GwProxySecret, c.secret);
  }
  std::remove(file.c_str());
  std::remove(empty.c_str());
}

// The environment is empty, so this also shows that help is answered before the missing secret is
// noticed. A new flag has to be added to the list below at its place in the registration order if
// its position is to be checked.
TEST(ParseConfig, HelpListsTheFlagsInOrderWithDefaults) {
  std::ostringstream err;
  auto c = parseConfig(std::vector<std::string>{"--help"}, envOf({}), err);
  ASSERT_FALSE(c.has_value());
  const std::string usage = err.str();
  const std::vector<std::string> order = {"metrics-addr",    "admin-addr",        "gw-auth-addr",
                                          "webui-plain",     "terminal-upstream", "derp-regions-file",
                                          "gw-proxy-secret", "tls-addr",          "ca-cert",
                                          "ca-key",          "tls-host",          "webui-https-url",
                                          "admin-email",     "geoip-db",          "release-dir",
                                          "server-vip",      "role-file",         "replication-lock-file",
                                          "box-id",          "note-forward-url",  "note-peer-box-ids",
                                          "own-term-host",   "gw-auth-public"};
  // Where the next search starts. Moving it just past each match means a flag listed too early is
  // not found any more, which turns a plain search into a check of the order.
  size_t at = 0;
  for (const auto& name : order) {
    const bool boolean = name == "webui-plain" || name == "gw-auth-public";
    // Boolean flags are listed without a type word, the others with " string". Matching from the
    // line start to the line end ties the search to the whole name, so a longer flag with the same
    // beginning cannot satisfy it.
    auto next = usage.find("\n  -" + name + (boolean ? "\n" : " string\n"), at);
    ASSERT_NE(next, std::string::npos) << name << " missing or out of order";
    at = next + 1;
  }
  // Samples of the help layout: a default is shown in quotes, while a false boolean or an empty
  // string shows none. The bytes \xE2\x80\x94 are the UTF-8 form of a long dash.
  for (const std::string line : {
           "  -metrics-addr string\n    \tPrometheus /metrics listener address; empty to disable (default "
           "\"127.0.0.1:9091\")\n",
           "  -webui-plain\n    \tmount the web console on the plain HTTP listener (for dev/test without TLS; never "
           "use in production)\n  -terminal-upstream string\n",
           "  -ca-key string\n    \tCA key PEM file (requires --ca-cert)\n",
           "MUST stay loopback \xE2\x80\x94 the shared proxy secret is the only gate. (default \"127.0.0.1:8099\")\n",
       }) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

// Uses a table of its own because the built-in one is empty. The first check guards that: whoever
// retires a flag for real has to update this test.
TEST(RetiredFlags, WarnInTableOrderAndIgnoreValues) {
  EXPECT_TRUE(deprecatedFlags().empty());
  const std::vector<deprecatedFlag> table = {
      {"old-a", false, "v1.2.0", "v1.4.0", "use --new-a"},
      {"old-b", true, "v1.3.0", "v1.5.0", "no longer needed"},
      {"old-c", false, "v1.3.0", "v1.6.0", "gone"},
  };
  std::ostringstream out;
  FlagSet fs("coord", out);
  std::string live;
  fs.StringVar(live, "live", "", "a live flag");
  // Registration has to come before Parse, or the old names would be undefined flags. The returned
  // object shares the flag values with the flag set, so its lines() can report what a later Parse
  // marked as seen.
  auto seen = registerDeprecatedFlags(fs, table);
  // -old-b is boolean and leaves the next argument alone, whereas --old-a is not and takes
  // "anything" as its value. If it did not, "anything" would count as a stray argument, parsing
  // would stop and -live=x would never be read.
  auto r = fs.Parse(std::vector<std::string>{"-old-b", "--old-a", "anything", "-live=x"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(live, "x");
  // The command line had old-b first, but the warnings follow the table. old-c was not given and
  // gets no line.
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{
                              "warn: flag --old-a is deprecated and ignored (remove before v1.4.0)",
                              "warn: flag --old-b is deprecated and ignored (remove before v1.5.0)",
                          }));
  // Empties the stream so that the search below sees only the listing.
  out.str("");
  fs.PrintDefaults();
  // A retired flag that takes a value is listed with the type word "value"; the boolean one
  // further down has none.
  EXPECT_NE(
      out.str().find("  -old-a value\n    \tdeprecated since v1.2.0, ignored; remove before v1.4.0: use --new-a\n"),
      std::string::npos)
      << out.str();
  EXPECT_NE(
      out.str().find("  -old-b\n    \tdeprecated since v1.3.0, ignored; remove before v1.5.0: no longer needed\n"),
      std::string::npos);
}

// A function of its own so that the death test can run it as one statement. "live" is registered
// first and then appears in the retired table, which must end the process inside
// registerDeprecatedFlags.
void registerLiveFlagAsRetired() {
  std::ostringstream out;
  FlagSet fs("coord", out);
  std::string live;
  fs.StringVar(live, "live", "", "");
  std::vector<deprecatedFlag> table = {{"live", false, "v1", "v2", ""}};
  registerDeprecatedFlags(fs, table);
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. It requires
// exit status 1 and matches the text, as a regular expression, against the child's standard error.
TEST(RetiredFlagsDeathTest, LiveFlagInTableStopsTheProcess) {
  EXPECT_EXIT(registerLiveFlagAsRetired(), ::testing::ExitedWithCode(1),
              "deprecatedFlags: --live is still a live flag; delete the flag before adding it to the table");
}

// Covers the slot-note flags for both roles. A writable box may have peers but no forward URL; a
// read-only box with an id needs a forward URL and may not have peers; a forward URL needs a box
// id.
TEST(ValidateNoteFlags, Table) {
  // Terminal host ids that neither the box id nor a peer id may reuse.
  const std::set<std::string, std::less<>> hosts = {"gw-east", "gw-west"};
  struct Case {
    std::string name, box, forward, peers;
    bool writable;
    std::string err;  // empty: accepted
    std::set<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing set", "", "", "", true, "", {}},
           {"nothing set on a standby", "", "", "", false, "", {}},
           {"primary with box id only", "p1", "", "", true, "", {}},
           {"standby with box id and root https forward", "s1", "https://primary.example:8443/", "", false, "", {}},
           {"standby with plain http forward, no slash", "s1", "http://10.0.0.1:8080", "", false, "", {}},
           {"peer list dedup on primary", "", "", " ,,b1,b1 , b2", true, "", {"b1", "b2"}},
           {"invalid box id",
            "Box",
            "",
            "",
            true,
            "--box-id: box id \"Box\" is invalid: must match ^[a-z0-9][a-z0-9-]{0,31}$ (start with a lowercase letter "
            "or digit, then lowercase letters/digits/hyphens, 1-32 characters total)",
            {}},
           {"box id is not trimmed",
            " s1",
            "https://p.example",
            "",
            false,
            "--box-id: box id \" s1\" is invalid: must match ^[a-z0-9][a-z0-9-]{0,31}$ (start with a lowercase letter "
            "or digit, then lowercase letters/digits/hyphens, 1-32 characters total)",
            {}},
           {"box id coord",
            "coord",
            "",
            "",
            true,
            "--box-id \"coord\" collides with the coord box's own registry id (webterm.CoordHostID); the box-identity "
            "and termgw-host key spaces must stay disjoint",
            {}},
           {"box id of a terminal host",
            "gw-east",
            "",
            "",
            true,
            "--box-id \"gw-east\" collides with a termgw host id (COORD_TERMGW_HOSTS or the termgw_hosts table); the "
            "box-identity and termgw-host key spaces must stay disjoint",
            {}},
           {"forward without box id",
            "",
            "https://p.example",
            "",
            false,
            "--note-forward-url requires --box-id (a forward target with no box identity is half-configured)",
            {}},
           {"forward on a primary",
            "p1",
            "https://p.example",
            "",
            true,
            "--note-forward-url is forbidden on a writable (primary) box: a primary writes its own store directly and "
            "never forwards; drop --note-forward-url (or the box is not actually the primary)",
            {}},
           {"forward with a path",
            "s1",
            "https://p.example/api",
            "",
            false,
            "--note-forward-url: url must be a root URL (no path), got path \"/api\"",
            {}},
           {"forward with another scheme",
            "s1",
            "ftp://p.example",
            "",
            false,
            "--note-forward-url: url scheme must be http or https, got \"ftp\"",
            {}},
           {"forward without host", "s1", "https:///x", "", false, "--note-forward-url: url must include a host", {}},
           {"forward unparsable",
            "s1",
            "https://p.example:x",
            "",
            false,
            "--note-forward-url: parse url: parse \"https://p.example:x\": invalid port \":x\" after host",
            {}},
           {"standby with box id and no forward",
            "s1",
            "",
            "",
            false,
            "--box-id is set on a standby (read-only) box but --note-forward-url is missing: a standby can read its "
            "own notes but must forward edits to the primary \xE2\x80\x94 set --note-forward-url, or clear --box-id",
            {}},
           {"peer list on a standby",
            "",
            "",
            "b1,b2",
            false,
            "--note-peer-box-ids is set on a standby (read-only) box: the /internal/slot-note receiver only functions "
            "on the primary (it 503s while read-only); configure peer box ids on the primary only",
            {}},
           {"invalid peer",
            "",
            "",
            "b1,B_2",
            true,
            "--note-peer-box-ids entry \"B_2\": box id \"B_2\" is invalid: must match ^[a-z0-9][a-z0-9-]{0,31}$ (start "
            "with a lowercase letter or digit, then lowercase letters/digits/hyphens, 1-32 characters total)",
            {}},
           {"peer coord",
            "",
            "",
            "b1, coord",
            true,
            "--note-peer-box-ids entry \"coord\" collides with the coord box's own registry id (webterm.CoordHostID); "
            "peer box ids and termgw host keys must stay disjoint",
            {}},
           {"peer is a terminal host",
            "",
            "",
            "gw-west",
            true,
            "--note-peer-box-ids entry \"gw-west\" collides with a termgw host id (COORD_TERMGW_HOSTS or the "
            "termgw_hosts table); peer box ids and termgw host keys must stay disjoint",
            {}},
       }) {
    auto r = validateNoteFlags(c.box, c.forward, c.peers, c.writable, hosts);
    // An empty expected error marks a row that must be accepted; only then is the returned peer
    // set compared.
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
}

// An origin is scheme, host and port. The host is lowercased, the path and query are dropped, and
// 443 disappears for https while 8443 stays. Plain http yields an origin for localhost but not for
// console.example.com, and input without a usable scheme or host yields "".
TEST(DevTermConsoleOrigin, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"https://Console.Example.com/ui/", "https://console.example.com"},
                                         {"https://console.example.com:443/ui?x=1", "https://console.example.com"},
                                         {"https://console.example.com:8443", "https://console.example.com:8443"},
                                         {"http://localhost:8080/ui", "http://localhost:8080"},
                                         {"http://console.example.com", ""},
                                         {"", ""},
                                         {"console.example.com/ui", ""},
                                         {"https://", ""},
                                         {"https://exa mple.com", ""},
                                         {"ftp://console.example.com", ""}}) {
    EXPECT_EQ(devTermConsoleOrigin(c.in), c.want) << c.in;
  }
}

TEST(GatewayConsoleOrigin, HTTPSOnly) {
  EXPECT_EQ(gatewayConsoleOrigin("https://Console.Example.test:443/ui/"), "https://console.example.test");
  EXPECT_EQ(gatewayConsoleOrigin("https://console.example.test:8443/ui"), "https://console.example.test:8443");
  EXPECT_EQ(gatewayConsoleOrigin("http://localhost:8080/ui"), "");
  EXPECT_EQ(gatewayConsoleOrigin(""), "");
}

// Blank input and lone commas give an empty list, not a list holding one empty string.
TEST(SplitCoordServers, Table) {
  EXPECT_EQ(splitCoordServers(""), std::vector<std::string>{});
  EXPECT_EQ(splitCoordServers(","), std::vector<std::string>{});
  // Trimming removes tabs as well as spaces, so the middle part is empty and dropped.
  EXPECT_EQ(splitCoordServers(" a ,\t,b"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace coordcmd
