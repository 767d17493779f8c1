// Records of the managed-host exchange: the report a host reconciler
// posts about its machine (general facts, the facts of a relay installed
// by hand for in-place adoption, the terminal-gateway (ttyd) facts) and the
// plan answered to it, with its adoption and ttyd sections. Integers are
// 64-bit; digests are 64 lower-case hex digits; piece names are those of
// the apply machinery. Decoding ignores unknown keys; a missing key leaves
// the zero value. Every field is untrusted until checked (coordsvc's
// hostfacts.h).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/record.h"
#include "internal/protocol/termrelay.h"

namespace protocol {

// One managed piece (a file) as the host found it.
struct TermHostFile {
  std::string Name;
  std::string Class;  // "absent", "managed", "equivalent", "restart_needed", "blocked"
  std::string SHA256;
  std::vector<std::string> DiffKeys;  // settings that differ from the managed form
};

// The service manager's state of one unit.
struct TermHostUnitState {
  bool Active = false;
  std::int64_t MainPID = 0;
  std::int64_t NRestarts = 0;
  bool NeedDaemonReload = false;
  std::string FragmentPath;
};

struct TermHostDropIn {
  std::string Name;
  bool Known = false;
};

struct TermgwTtydLegacy {
  std::string State;  // "", "absent", "pending", "partial", "done"
  std::optional<base::Time> At;
};

struct TermgwTtydBackup {
  std::string Piece;  // a piece name or "staging"
  std::string TS;     // "YYYYMMDD-hhmmss"
  std::int64_t Size = 0;
};

// The host's echo of the adoption and apply work it acted on.
struct TermHostProgress {
  std::int64_t AdoptGen = 0;
  std::int64_t AppliedGen = 0;
  std::string Phase;
  std::string Reason;
};

// What an apply click binds.
struct TermHostApplyTarget {
  std::string BinarySHA256;
  std::map<std::string, std::string> Rendered;  // piece name → digest
  std::string BinaryVersion;
  bool Restart = false;
};

struct TermRelayFrontDoor {
  std::string Origin;
  std::int64_t Routes = 0;   // 2 when wired
  std::int64_t Imports = 0;  // 1 when wired
  bool Drift = false;
  std::int64_t DriftLine = 0;
  std::string DriftDirective;
};

struct TermRelaySelfCheck {
  std::string Item;
  bool OK = false;
};

struct TermRelayAdoptEnvMatch {
  bool Coord = false;
  bool CA = false;
  bool Home = false;
  bool Static = false;
};

struct TermRelayAdoptSocket {
  std::string User;
  std::string Group;
  std::string Mode;  // four octal digits
};

// A relay installed by hand, as found for in-place adoption.
struct TermRelayAdoptFacts {
  std::string RelayID;
  std::string VirtualIP;
  std::string TokenHash;
  TermHostFile Unit;
  std::string ExecProgram;  // "termgw_relay", "opt_termgw", "other"
  std::vector<std::string> DropIns;
  TermHostUnitState UnitState;
  std::string ProgramSHA256;
  std::int64_t ProgramSize = 0;
  bool ArgvMatch = false;
  std::vector<std::string> EnvKeys;
  TermRelayAdoptEnvMatch EnvMatch;
  std::string CoordHost;
  std::map<std::string, std::string> Rendered;
  TermHostFile Tmpfiles;
  TermHostFile Sysusers;
  TermRelayAdoptSocket Socket;
  std::int64_t ExtRoutes = 0;
  std::int64_t ExtPing = 0;
  std::vector<std::string> Caps;  // "facts", "adopt", "apply"
  TermHostProgress Progress;
  std::vector<TermgwTtydBackup> Backups;
};

// What the host found; stored with the host row.
struct TermRelayHostFacts {
  std::string Arch;
  std::string CaddyVersion;
  std::string CaddyGroup;
  std::vector<std::string> EntryCandidates;
  TermRelayFrontDoor FrontDoor;
  std::string SnippetState;
  std::vector<std::string> PortsBusy;
  bool CAReadable = false;
  std::string TermgwVersion;
  std::string TermgwSHA256;
  bool UnitActive = false;
  std::string UnitResult;
  std::vector<TermRelaySelfCheck> SelfCheck;
  std::string ManualRelayID;
  std::vector<std::string> Warnings;
  std::optional<TermRelayAdoptFacts> Adopt;
  std::string CoordVia;  // "local", "flag", "sticky", "default"
  std::string CAFrom;    // "flag", "embedded"
};

// A terminal-gateway (ttyd) host's facts; stored apart.
struct TermgwTtydFacts {
  std::string HostID;
  std::string Listen;    // "ip:port"
  std::string Upstream;  // "unix:" + absolute path
  std::vector<TermHostFile> Files;
  std::vector<TermHostDropIn> DropIns;
  std::string BinarySHA256;
  TermHostUnitState Termgw;
  TermHostUnitState Webterm;
  bool ArgvCanonical = false;
  std::int64_t Listen7681 = 0;
  bool VIPListening = false;
  bool JournalReadable = false;
  std::int64_t ProbeAPI = 0;
  std::int64_t ProbeHTML = 0;
  std::vector<std::string> EnvKeys;
  TermgwTtydLegacy Legacy;
  std::vector<TermgwTtydBackup> Backups;
  std::vector<std::string> Caps;
  TermHostProgress Progress;
  std::map<std::string, std::string> Rendered;
};

// The report a host reconciler posts (the request body).
struct TermRelayHostReport {
  std::int64_t V = 0;
  std::int64_t Generation = 0;
  std::string Phase;
  std::string Reason;
  bool NeedToken = false;
  TermRelayHostFacts Facts;
  std::optional<TermgwTtydFacts> Ttyd;
};

struct TermRelayAdoptExpect {
  std::string HomeRegionID;
  std::string StaticEndpoint;
  std::string RelayID;
  std::string VirtualIP;
  std::string TokenHash;
  std::string EntryOrigin;
};

struct TermRelayAdoptPlan {
  std::string Desired;  // "adopt", "release", "none"
  std::string Mode;     // "in-place"
  std::string RelayID;
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
  std::optional<TermHostApplyTarget> ApplyTarget;
  bool RestartAllowed = false;
  bool Preplace = false;
  TermRelayAdoptExpect Expect;
};

struct TermgwTtydPlan {
  std::string Desired;  // "adopt", "none"
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
  std::optional<TermHostApplyTarget> ApplyTarget;
  bool RestartAllowed = false;
  std::string BinaryAction;  // "keep", "replace"
  std::optional<TermRelayArtifact> Termgw;
  std::string MinVersion;
  bool LegacyCleanup = false;
  std::int64_t BackupRetainDays = 0;
};

// The plan answered to a host's report. An eligible device's plan starts
// from {V 1, Eligible, PollAfterSec 120}; any other device gets
// IneligibleTermRelayHostPlan and nothing else.
struct TermRelayHostPlan {
  std::int64_t V = 0;
  bool Eligible = false;
  std::string Desired;  // "on", "off"
  std::int64_t Generation = 0;
  std::string Reason;  // why no join token is given
  std::string RelayID;
  std::string EntryOrigin;
  std::string JoinToken;  // one-time; never printed
  std::string HomeRegionID;
  std::string StaticEndpoint;
  bool FrontDoorConfirmed = false;
  bool FrontDoorAllowed = false;
  std::optional<TermRelayArtifact> Termgw;
  std::vector<std::string> KnownCaddyVersions;
  std::int64_t PollAfterSec = 0;
  bool TtydSupported = false;
  bool AdoptSupported = false;
  std::string FrontDoorMode;  // "external" for a relay adopted in place
  std::vector<std::string> CoordURLs;
  std::optional<TermgwTtydPlan> Ttyd;
  std::optional<TermRelayAdoptPlan> Adopt;

  // Text forms for logs and error texts, naming every field (nested records
  // too); a join token is never printed, "(redacted)" stands in its place.
  // String is the plain form {V:1 Eligible:true …}, GoString the literal
  // form with type names and quoted texts.
  std::string String() const;
  std::string GoString() const;
};

inline constexpr std::int64_t kTermRelayHostPollSec = 120;
inline constexpr std::int64_t kTermRelayHostIneligiblePollSec = 21600;

// The prototype of every plan of an eligible device.
TermRelayHostPlan EligibleTermRelayHostPlan();
// The whole plan of a device that may not host a relay (or has no row).
TermRelayHostPlan IneligibleTermRelayHostPlan();

PROTOCOL_RECORD(TermHostFile);
PROTOCOL_RECORD(TermHostUnitState);
PROTOCOL_RECORD(TermHostDropIn);
PROTOCOL_RECORD(TermgwTtydLegacy);
PROTOCOL_RECORD(TermgwTtydBackup);
PROTOCOL_RECORD(TermHostProgress);
PROTOCOL_RECORD(TermHostApplyTarget);
PROTOCOL_RECORD(TermRelayFrontDoor);
PROTOCOL_RECORD(TermRelaySelfCheck);
PROTOCOL_RECORD(TermRelayAdoptEnvMatch);
PROTOCOL_RECORD(TermRelayAdoptSocket);
PROTOCOL_RECORD(TermRelayAdoptFacts);
PROTOCOL_RECORD(TermRelayHostFacts);
PROTOCOL_RECORD(TermgwTtydFacts);
PROTOCOL_RECORD(TermRelayHostReport);
PROTOCOL_RECORD(TermRelayAdoptExpect);
PROTOCOL_RECORD(TermRelayAdoptPlan);
PROTOCOL_RECORD(TermgwTtydPlan);
PROTOCOL_RECORD(TermRelayHostPlan);

}  // namespace protocol

// Formatting a plan with fmt ({}) uses its redacting String form, also
// when the plan is nested in another formatted value.
template <>
struct fmt::formatter<protocol::TermRelayHostPlan> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const protocol::TermRelayHostPlan& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", p.String());
  }
};
