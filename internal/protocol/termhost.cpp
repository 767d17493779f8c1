// JSON of the managed-host exchange: the host's report and the plan the
// coordinator answers with.
#include "internal/protocol/termhost.h"

#include "internal/base/text.h"
#include "internal/protocol/record_impl.h"

namespace protocol {

// name and class identify the entry and are always written; sha256 and diffKeys appear only when
// they hold something.
void writeJSON(base::json::Writer& j, const TermHostFile& r) {
  j.Object([&] {
    W("name", Name);
    W("class", Class);
    OE("sha256", SHA256);
    OE("diffKeys", DiffKeys);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermHostFile* r) {
  RD("name", Name);
  RD("class", Class);
  RD("sha256", SHA256);
  RD("diffKeys", DiffKeys);
  return {};
}

// All five keys are dropped when empty, so a unit about which nothing is known is written as {}.
// The reader takes {} back without an error.
void writeJSON(base::json::Writer& j, const TermHostUnitState& r) {
  j.Object([&] {
    OE("active", Active);
    OE("mainPid", MainPID);
    OE("nRestarts", NRestarts);
    OE("needDaemonReload", NeedDaemonReload);
    OE("fragmentPath", FragmentPath);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermHostUnitState* r) {
  RD("active", Active);
  RD("mainPid", MainPID);
  RD("nRestarts", NRestarts);
  RD("needDaemonReload", NeedDaemonReload);
  RD("fragmentPath", FragmentPath);
  return {};
}

// known is dropped when empty, so a missing key must be read as the default value and not as an
// error.
void writeJSON(base::json::Writer& j, const TermHostDropIn& r) {
  j.Object([&] {
    W("name", Name);
    OE("known", Known);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermHostDropIn* r) {
  RD("name", Name);
  RD("known", Known);
  return {};
}

// Can shrink to {}, yet TermgwTtydFacts writes its legacy key in every case, so a receiver sees
// the key with nothing inside.
void writeJSON(base::json::Writer& j, const TermgwTtydLegacy& r) {
  j.Object([&] {
    OE("state", State);
    OE("at", At);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermgwTtydLegacy* r) {
  RD("state", State);
  RD("at", At);
  return {};
}

// piece and ts are always written, as they tell one backup from another; size is extra and dropped
// when empty.
void writeJSON(base::json::Writer& j, const TermgwTtydBackup& r) {
  j.Object([&] {
    W("piece", Piece);
    W("ts", TS);
    OE("size", Size);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermgwTtydBackup* r) {
  RD("piece", Piece);
  RD("ts", TS);
  RD("size", Size);
  return {};
}

// Shared by the relay facts and the ttyd facts, which both write it under progress
// unconditionally. Before any progress it is just {}.
void writeJSON(base::json::Writer& j, const TermHostProgress& r) {
  j.Object([&] {
    OE("adoptGen", AdoptGen);
    OE("appliedGen", AppliedGen);
    OE("phase", Phase);
    OE("reason", Reason);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermHostProgress* r) {
  RD("adoptGen", AdoptGen);
  RD("appliedGen", AppliedGen);
  RD("phase", Phase);
  RD("reason", Reason);
  return {};
}

// All keys are dropped when empty. The plans carry this record as applyTarget, and there a missing
// key means no target, which is not the same as a target whose fields are empty.
void writeJSON(base::json::Writer& j, const TermHostApplyTarget& r) {
  j.Object([&] {
    OE("binarySha256", BinarySHA256);
    OE("rendered", Rendered);
    OE("binaryVersion", BinaryVersion);
    OE("restart", Restart);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermHostApplyTarget* r) {
  RD("binarySha256", BinarySHA256);
  RD("rendered", Rendered);
  RD("binaryVersion", BinaryVersion);
  RD("restart", Restart);
  return {};
}

// routes and imports are written even when empty, so a reader can tell that they were looked at;
// the drift keys show up only when filled.
void writeJSON(base::json::Writer& j, const TermRelayFrontDoor& r) {
  j.Object([&] {
    OE("origin", Origin);
    W("routes", Routes);
    W("imports", Imports);
    OE("drift", Drift);
    OE("driftLine", DriftLine);
    OE("driftDirective", DriftDirective);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayFrontDoor* r) {
  RD("origin", Origin);
  RD("routes", Routes);
  RD("imports", Imports);
  RD("drift", Drift);
  RD("driftLine", DriftLine);
  RD("driftDirective", DriftDirective);
  return {};
}

// Both keys are always written, so a check that did not pass is reported and not silently missing.
void writeJSON(base::json::Writer& j, const TermRelaySelfCheck& r) {
  j.Object([&] {
    W("item", Item);
    W("ok", OK);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelaySelfCheck* r) {
  RD("item", Item);
  RD("ok", OK);
  return {};
}

// Only the matches that hold something are written; a missing key reads back as the default of its
// field.
void writeJSON(base::json::Writer& j, const TermRelayAdoptEnvMatch& r) {
  j.Object([&] {
    OE("coord", Coord);
    OE("ca", CA);
    OE("home", Home);
    OE("static", Static);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayAdoptEnvMatch* r) {
  RD("coord", Coord);
  RD("ca", CA);
  RD("home", Home);
  RD("static", Static);
  return {};
}

void writeJSON(base::json::Writer& j, const TermRelayAdoptSocket& r) {
  j.Object([&] {
    OE("user", User);
    OE("group", Group);
    OE("mode", Mode);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayAdoptSocket* r) {
  RD("user", User);
  RD("group", Group);
  RD("mode", Mode);
  return {};
}

// The nested groups unitState, envMatch and socket, and also progress, are written whatever they
// hold, while the loose facts around them are dropped when empty. A receiver can count on the
// groups being there but not on any key inside them.
void writeJSON(base::json::Writer& j, const TermRelayAdoptFacts& r) {
  j.Object([&] {
    W("relayId", RelayID);
    W("virtualIP", VirtualIP);
    W("tokenHash", TokenHash);
    W("unit", Unit);
    OE("execProgram", ExecProgram);
    OE("dropIns", DropIns);
    W("unitState", UnitState);
    OE("programSha256", ProgramSHA256);
    OE("programSize", ProgramSize);
    OE("argvMatch", ArgvMatch);
    OE("envKeys", EnvKeys);
    W("envMatch", EnvMatch);
    OE("coordHost", CoordHost);
    OE("rendered", Rendered);
    W("tmpfiles", Tmpfiles);
    W("sysusers", Sysusers);
    W("socket", Socket);
    OE("extRoutes", ExtRoutes);
    OE("extPing", ExtPing);
    OE("caps", Caps);
    W("progress", Progress);
    OE("backups", Backups);
  });
}

// Nested records are decoded by their own readers, and an error in one of them ends this call at
// that key, so the facts listed after it stay unread.
base::Result<void> readJSON(const base::json::Obj& o, TermRelayAdoptFacts* r) {
  RD("relayId", RelayID);
  RD("virtualIP", VirtualIP);
  RD("tokenHash", TokenHash);
  RD("unit", Unit);
  RD("execProgram", ExecProgram);
  RD("dropIns", DropIns);
  RD("unitState", UnitState);
  RD("programSha256", ProgramSHA256);
  RD("programSize", ProgramSize);
  RD("argvMatch", ArgvMatch);
  RD("envKeys", EnvKeys);
  RD("envMatch", EnvMatch);
  RD("coordHost", CoordHost);
  RD("rendered", Rendered);
  RD("tmpfiles", Tmpfiles);
  RD("sysusers", Sysusers);
  RD("socket", Socket);
  RD("extRoutes", ExtRoutes);
  RD("extPing", ExtPing);
  RD("caps", Caps);
  RD("progress", Progress);
  RD("backups", Backups);
  return {};
}

// frontDoor is the one key here that is always written. For any other, absence covers both an
// empty fact and one that was not gathered.
void writeJSON(base::json::Writer& j, const TermRelayHostFacts& r) {
  j.Object([&] {
    OE("arch", Arch);
    OE("caddyVersion", CaddyVersion);
    OE("caddyGroup", CaddyGroup);
    OE("entryCandidates", EntryCandidates);
    W("frontDoor", FrontDoor);
    OE("snippetState", SnippetState);
    OE("portsBusy", PortsBusy);
    OE("caReadable", CAReadable);
    OE("termgwVersion", TermgwVersion);
    OE("termgwSha256", TermgwSHA256);
    OE("unitActive", UnitActive);
    OE("unitResult", UnitResult);
    OE("selfCheck", SelfCheck);
    OE("manualRelayId", ManualRelayID);
    OE("warnings", Warnings);
    // Present only on a host that has adoption facts to report; the key is dropped otherwise.
    OE("adopt", Adopt);
    OE("coordVia", CoordVia);
    OE("caFrom", CAFrom);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayHostFacts* r) {
  RD("arch", Arch);
  RD("caddyVersion", CaddyVersion);
  RD("caddyGroup", CaddyGroup);
  RD("entryCandidates", EntryCandidates);
  RD("frontDoor", FrontDoor);
  RD("snippetState", SnippetState);
  RD("portsBusy", PortsBusy);
  RD("caReadable", CAReadable);
  RD("termgwVersion", TermgwVersion);
  RD("termgwSha256", TermgwSHA256);
  RD("unitActive", UnitActive);
  RD("unitResult", UnitResult);
  RD("selfCheck", SelfCheck);
  RD("manualRelayId", ManualRelayID);
  RD("warnings", Warnings);
  RD("adopt", Adopt);
  RD("coordVia", CoordVia);
  RD("caFrom", CAFrom);
  return {};
}

// termgw, webterm, legacy and progress are written in every case; the other facts are dropped when
// empty, so a bare record still has those four keys.
void writeJSON(base::json::Writer& j, const TermgwTtydFacts& r) {
  j.Object([&] {
    OE("hostId", HostID);
    OE("listen", Listen);
    OE("upstream", Upstream);
    OE("files", Files);
    OE("dropIns", DropIns);
    OE("binarySha256", BinarySHA256);
    W("termgw", Termgw);
    W("webterm", Webterm);
    OE("argvCanonical", ArgvCanonical);
    OE("listen7681", Listen7681);
    OE("vipListening", VIPListening);
    OE("journalReadable", JournalReadable);
    OE("probeApi", ProbeAPI);
    OE("probeHtml", ProbeHTML);
    OE("envKeys", EnvKeys);
    W("legacy", Legacy);
    OE("backups", Backups);
    OE("caps", Caps);
    W("progress", Progress);
    OE("rendered", Rendered);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermgwTtydFacts* r) {
  RD("hostId", HostID);
  RD("listen", Listen);
  RD("upstream", Upstream);
  RD("files", Files);
  RD("dropIns", DropIns);
  RD("binarySha256", BinarySHA256);
  RD("termgw", Termgw);
  RD("webterm", Webterm);
  RD("argvCanonical", ArgvCanonical);
  RD("listen7681", Listen7681);
  RD("vipListening", VIPListening);
  RD("journalReadable", JournalReadable);
  RD("probeApi", ProbeAPI);
  RD("probeHtml", ProbeHTML);
  RD("envKeys", EnvKeys);
  RD("legacy", Legacy);
  RD("backups", Backups);
  RD("caps", Caps);
  RD("progress", Progress);
  RD("rendered", Rendered);
  return {};
}

// The envelope of what the host sends: v, generation, phase and facts are always there, and the
// ttyd part is added only when filled.
void writeJSON(base::json::Writer& j, const TermRelayHostReport& r) {
  j.Object([&] {
    W("v", V);
    W("generation", Generation);
    W("phase", Phase);
    OE("reason", Reason);
    OE("needToken", NeedToken);
    W("facts", Facts);
    OE("ttyd", Ttyd);
  });
}

// v is stored but not compared with anything, so a caller that cares about the version must check
// it after a successful read.
base::Result<void> readJSON(const base::json::Obj& o, TermRelayHostReport* r) {
  RD("v", V);
  RD("generation", Generation);
  RD("phase", Phase);
  RD("reason", Reason);
  RD("needToken", NeedToken);
  RD("facts", Facts);
  RD("ttyd", Ttyd);
  return {};
}

// Each expectation is dropped when empty, so the receiver can tell which ones were given only by
// the keys that are present.
void writeJSON(base::json::Writer& j, const TermRelayAdoptExpect& r) {
  j.Object([&] {
    OE("homeRegionID", HomeRegionID);
    OE("staticEndpoint", StaticEndpoint);
    OE("relayId", RelayID);
    OE("virtualIP", VirtualIP);
    OE("tokenHash", TokenHash);
    OE("entryOrigin", EntryOrigin);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermRelayAdoptExpect* r) {
  RD("homeRegionID", HomeRegionID);
  RD("staticEndpoint", StaticEndpoint);
  RD("relayId", RelayID);
  RD("virtualIP", VirtualIP);
  RD("tokenHash", TokenHash);
  RD("entryOrigin", EntryOrigin);
  return {};
}

// desired and expect are written unconditionally, applyTarget only when set. The absence of
// applyTarget carries meaning, so it must stay a key that can be dropped.
void writeJSON(base::json::Writer& j, const TermRelayAdoptPlan& r) {
  j.Object([&] {
    W("desired", Desired);
    OE("mode", Mode);
    OE("relayId", RelayID);
    OE("adoptGen", AdoptGen);
    OE("applyGen", ApplyGen);
    OE("applyTarget", ApplyTarget);
    OE("restartAllowed", RestartAllowed);
    OE("preplace", Preplace);
    W("expect", Expect);
  });
}

// Reads into the record as it is: an absent applyTarget does not clear one left from an earlier
// read, so decode each plan into a fresh record.
base::Result<void> readJSON(const base::json::Obj& o, TermRelayAdoptPlan* r) {
  RD("desired", Desired);
  RD("mode", Mode);
  RD("relayId", RelayID);
  RD("adoptGen", AdoptGen);
  RD("applyGen", ApplyGen);
  RD("applyTarget", ApplyTarget);
  RD("restartAllowed", RestartAllowed);
  RD("preplace", Preplace);
  RD("expect", Expect);
  return {};
}

// Close to TermRelayAdoptPlan in its first fields, but a separate record with its own reader and
// printer. A field meant for both plans has to be added to each.
void writeJSON(base::json::Writer& j, const TermgwTtydPlan& r) {
  j.Object([&] {
    W("desired", Desired);
    OE("adoptGen", AdoptGen);
    OE("applyGen", ApplyGen);
    OE("applyTarget", ApplyTarget);
    OE("restartAllowed", RestartAllowed);
    OE("binaryAction", BinaryAction);
    OE("termgw", Termgw);
    OE("minVersion", MinVersion);
    OE("legacyCleanup", LegacyCleanup);
    OE("backupRetainDays", BackupRetainDays);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TermgwTtydPlan* r) {
  RD("desired", Desired);
  RD("adoptGen", AdoptGen);
  RD("applyGen", ApplyGen);
  RD("applyTarget", ApplyTarget);
  RD("restartAllowed", RestartAllowed);
  RD("binaryAction", BinaryAction);
  RD("termgw", Termgw);
  RD("minVersion", MinVersion);
  RD("legacyCleanup", LegacyCleanup);
  RD("backupRetainDays", BackupRetainDays);
  return {};
}

// Only v and eligible are always written, so a refusal can be a very short document. The ttyd and
// adopt plans hang below this record as optional parts.
void writeJSON(base::json::Writer& j, const TermRelayHostPlan& r) {
  j.Object([&] {
    W("v", V);
    W("eligible", Eligible);
    OE("desired", Desired);
    OE("generation", Generation);
    OE("reason", Reason);
    OE("relayId", RelayID);
    OE("entryOrigin", EntryOrigin);
    // Goes out in full, because the host needs the real value. The masking applies only to the
    // printed forms, so use String for logs and not this JSON.
    OE("joinToken", JoinToken);
    OE("homeRegionID", HomeRegionID);
    OE("staticEndpoint", StaticEndpoint);
    OE("frontDoorConfirmed", FrontDoorConfirmed);
    OE("frontDoorAllowed", FrontDoorAllowed);
    OE("termgw", Termgw);
    OE("knownCaddyVersions", KnownCaddyVersions);
    OE("pollAfterSec", PollAfterSec);
    OE("ttydSupported", TtydSupported);
    OE("adoptSupported", AdoptSupported);
    OE("frontDoorMode", FrontDoorMode);
    OE("coordURLs", CoordURLs);
    OE("ttyd", Ttyd);
    OE("adopt", Adopt);
  });
}

// Neither v nor the combination of fields is checked: a plan with eligible false and a token in it
// decodes without an error.
base::Result<void> readJSON(const base::json::Obj& o, TermRelayHostPlan* r) {
  RD("v", V);
  RD("eligible", Eligible);
  RD("desired", Desired);
  RD("generation", Generation);
  RD("reason", Reason);
  RD("relayId", RelayID);
  RD("entryOrigin", EntryOrigin);
  RD("joinToken", JoinToken);
  RD("homeRegionID", HomeRegionID);
  RD("staticEndpoint", StaticEndpoint);
  RD("frontDoorConfirmed", FrontDoorConfirmed);
  RD("frontDoorAllowed", FrontDoorAllowed);
  RD("termgw", Termgw);
  RD("knownCaddyVersions", KnownCaddyVersions);
  RD("pollAfterSec", PollAfterSec);
  RD("ttydSupported", TtydSupported);
  RD("adoptSupported", AdoptSupported);
  RD("frontDoorMode", FrontDoorMode);
  RD("coordURLs", CoordURLs);
  RD("ttyd", Ttyd);
  RD("adopt", Adopt);
  return {};
}

// Gives the common base of a plan for an accepted host; the caller fills in the rest. Members not
// named keep their defaults and are then dropped from the JSON when empty.
TermRelayHostPlan EligibleTermRelayHostPlan() {
  return TermRelayHostPlan{.V = 1, .Eligible = true, .PollAfterSec = kTermRelayHostPollSec};
}

// The same version as the eligible plan but its own poll interval, so a refused host still learns
// when to ask again.
TermRelayHostPlan IneligibleTermRelayHostPlan() {
  return TermRelayHostPlan{.V = 1, .Eligible = false, .PollAfterSec = kTermRelayHostIneligiblePollSec};
}

namespace {

// Prints a plan field by field, in the plain form ({Name:value …}, lists
// [a b], maps map[k:v], an absent record <nil>) or the literal form
// (type{Name:value, …}, quoted texts, typed lists and maps, an absent
// record as a typed nil).
class planPrinter {
 public:
  // The form is fixed for the printer's lifetime and passed down to nested records by using the
  // same printer for them.
  explicit planPrinter(bool literal) : literal_(literal) {}

  void field(std::string_view name, std::string_view v) {
    begin(name);
    // Only the literal form quotes. In the plain form a text containing a space cannot be told
    // from two list items, so that output is for people and not for parsing.
    out_ += literal_ ? base::Quote(v) : std::string(v);
  }
  // Needed besides the string_view overload: for a std::string the generic template further down
  // would be the better match and would try to print the text as a record.
  void field(std::string_view name, const std::string& v) { field(name, std::string_view(v)); }
  // Takes exactly std::int64_t. A field of another integer type would prefer the generic template
  // as well and fail to compile for want of a typeName.
  void field(std::string_view name, std::int64_t v) {
    begin(name);
    out_ += std::to_string(v);
  }
  void field(std::string_view name, bool v) {
    begin(name);
    out_ += v ? "true" : "false";
  }
  void field(std::string_view name, const std::vector<std::string>& v) {
    begin(name);
    // The literal form prints an empty list as a typed nil, whether or not it was ever set; the
    // plain form gives [] through the code below.
    if (literal_ && v.empty()) {
      out_ += "[]string(nil)";
      return;
    }
    out_ += literal_ ? "[]string{" : "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The separator goes before each item but the first: a and b give [a b] in the plain form
      // and []string{"a", "b"} in the literal one.
      if (i > 0) out_ += literal_ ? ", " : " ";
      out_ += literal_ ? base::Quote(v[i]) : v[i];
    }
    out_ += literal_ ? "}" : "]";
  }
  // Entries come out in key order, since std::map iterates that way, so equal plans print equal
  // text.
  void field(std::string_view name, const std::map<std::string, std::string>& v) {
    begin(name);
    if (literal_ && v.empty()) {
      out_ += "map[string]string(nil)";
      return;
    }
    out_ += literal_ ? "map[string]string{" : "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out_ += literal_ ? ", " : " ";
      first = false;
      out_ += literal_ ? base::Quote(k) + ":" + base::Quote(val) : k + ":" + val;
    }
    out_ += literal_ ? "}" : "]";
  }
  // Chosen over the generic template for optionals because it is the more specialized of the two.
  template <typename T>
  void field(std::string_view name, const std::optional<T>& v) {
    begin(name);
    if (!v) {
      // The null pointer serves only to pick the typeName overload for T and is not dereferenced.
      // For TermgwTtydPlan the literal form is (*protocol.TermgwTtydPlan)(nil).
      out_ += literal_ ? fmt::format("(*protocol.{})(nil)", typeName(static_cast<const T*>(nullptr))) : "<nil>";
      return;
    }
    // Marks a present optional as a pointer to the record, matching the pointer type shown when it
    // is absent.
    if (literal_) out_ += '&';
    record(*v);
  }
  // Catches records held by value. It also catches any type without an exact overload above, so a
  // new kind of field needs its own overload.
  template <typename T>
  void field(std::string_view name, const T& v) {
    begin(name);
    record(v);
  }

  // A record's fields within braces, led by its type name in the literal
  // form; fieldsOf lists them.
  template <typename T>
  void record(const T& v, std::string_view type = {}) {
    // A given type name is used as it stands, prefix included; without one the name comes from
    // typeName with protocol. put before it.
    if (literal_) out_ += type.empty() ? "protocol." + std::string(typeName(&v)) : std::string(type);
    out_ += '{';
    // Each open record has its own flag, so when a nested one closes, the outer flag is still
    // false and the next outer field gets its separator.
    firstStack_.push_back(true);
    // The fieldsOf overloads stand below the class. They are found through the argument types when
    // the template is instantiated, so their order in the file does not matter here.
    fieldsOf(*this, v);
    firstStack_.pop_back();
    out_ += '}';
  }

  // Moves the text out, so the printer is used up after this call.
  std::string take() { return std::move(out_); }

 private:
  // Every field overload starts here. The flag stack must not be empty, so fields may be added
  // only from within record. Two plain fields give V:1 Eligible:true, the space coming from the
  // second call.
  void begin(std::string_view name) {
    if (!firstStack_.back()) out_ += literal_ ? ", " : " ";
    firstStack_.back() = false;
    out_ += name;
    out_ += ':';
  }

  // A record type needs an overload here and a fieldsOf before it can be printed. The one for
  // TermRelayHostPlan is needed too, though printPlan passes its own name, because record compiles
  // the call for each type.
  static std::string_view typeName(const TermRelayArtifact*) { return "TermRelayArtifact"; }
  static std::string_view typeName(const TermHostApplyTarget*) { return "TermHostApplyTarget"; }
  static std::string_view typeName(const TermRelayAdoptExpect*) { return "TermRelayAdoptExpect"; }
  static std::string_view typeName(const TermRelayAdoptPlan*) { return "TermRelayAdoptPlan"; }
  static std::string_view typeName(const TermgwTtydPlan*) { return "TermgwTtydPlan"; }
  static std::string_view typeName(const TermRelayHostPlan*) { return "TermRelayHostPlan"; }

  bool literal_;
  std::string out_;
  std::vector<bool> firstStack_;
};

// The names are those of the struct members, not the JSON keys, and each field is printed even
// when empty, unlike in writeJSON.
void fieldsOf(planPrinter& p, const TermRelayArtifact& r) {
  p.field("Version", r.Version);
  p.field("File", r.File);
  p.field("SHA256", r.SHA256);
  p.field("Size", r.Size);
  p.field("AllowDowngrade", r.AllowDowngrade);
}

// The printed fields are listed by hand, so a member added to the record stays out of the printed
// text until it gets a line here.
void fieldsOf(planPrinter& p, const TermHostApplyTarget& r) {
  p.field("BinarySHA256", r.BinarySHA256);
  p.field("Rendered", r.Rendered);
  p.field("BinaryVersion", r.BinaryVersion);
  p.field("Restart", r.Restart);
}

// TokenHash is printed as it is; only JoinToken of the host plan is masked.
void fieldsOf(planPrinter& p, const TermRelayAdoptExpect& r) {
  p.field("HomeRegionID", r.HomeRegionID);
  p.field("StaticEndpoint", r.StaticEndpoint);
  p.field("RelayID", r.RelayID);
  p.field("VirtualIP", r.VirtualIP);
  p.field("TokenHash", r.TokenHash);
  p.field("EntryOrigin", r.EntryOrigin);
}

void fieldsOf(planPrinter& p, const TermRelayAdoptPlan& r) {
  p.field("Desired", r.Desired);
  p.field("Mode", r.Mode);
  p.field("RelayID", r.RelayID);
  p.field("AdoptGen", r.AdoptGen);
  p.field("ApplyGen", r.ApplyGen);
  // When this is unset the output shows <nil> or a typed nil, so a missing target stays visible,
  // whereas the JSON drops the key.
  p.field("ApplyTarget", r.ApplyTarget);
  p.field("RestartAllowed", r.RestartAllowed);
  p.field("Preplace", r.Preplace);
  p.field("Expect", r.Expect);
}

// Follows the order of writeJSON for the same record, which makes a printed plan easy to compare
// with its JSON.
void fieldsOf(planPrinter& p, const TermgwTtydPlan& r) {
  p.field("Desired", r.Desired);
  p.field("AdoptGen", r.AdoptGen);
  p.field("ApplyGen", r.ApplyGen);
  p.field("ApplyTarget", r.ApplyTarget);
  p.field("RestartAllowed", r.RestartAllowed);
  p.field("BinaryAction", r.BinaryAction);
  p.field("Termgw", r.Termgw);
  p.field("MinVersion", r.MinVersion);
  p.field("LegacyCleanup", r.LegacyCleanup);
  p.field("BackupRetainDays", r.BackupRetainDays);
}

// The join token is the one field printed differently: "(redacted)" when set.
void fieldsOf(planPrinter& p, const TermRelayHostPlan& r) {
  p.field("V", r.V);
  p.field("Eligible", r.Eligible);
  p.field("Desired", r.Desired);
  p.field("Generation", r.Generation);
  p.field("Reason", r.Reason);
  p.field("RelayID", r.RelayID);
  p.field("EntryOrigin", r.EntryOrigin);
  // An empty token prints as empty, so the text still shows whether one was set. The explicit
  // string_view matters: a bare const char* would match the generic template and not the text
  // overload. Any new field holding a secret needs the same treatment, since the other lines print
  // their values in full.
  p.field("JoinToken", std::string_view(r.JoinToken.empty() ? "" : "(redacted)"));
  p.field("HomeRegionID", r.HomeRegionID);
  p.field("StaticEndpoint", r.StaticEndpoint);
  p.field("FrontDoorConfirmed", r.FrontDoorConfirmed);
  p.field("FrontDoorAllowed", r.FrontDoorAllowed);
  p.field("Termgw", r.Termgw);
  p.field("KnownCaddyVersions", r.KnownCaddyVersions);
  p.field("PollAfterSec", r.PollAfterSec);
  p.field("TtydSupported", r.TtydSupported);
  p.field("AdoptSupported", r.AdoptSupported);
  p.field("FrontDoorMode", r.FrontDoorMode);
  p.field("CoordURLs", r.CoordURLs);
  // Prints the whole nested plan within its own braces when set, using the same form as the outer
  // one.
  p.field("Ttyd", r.Ttyd);
  p.field("Adopt", r.Adopt);
}

// Both printed forms come through here, so the masking of the token in fieldsOf covers each of
// them.
std::string printPlan(const TermRelayHostPlan& plan, bool literal) {
  planPrinter p(literal);
  // The fixed name replaces the type name of the outermost record, so the literal form starts with
  // protocol.termRelayHostPlanFields{V:1, and so on. The plain form ignores the name and starts
  // with {V:1.
  p.record(plan, "protocol.termRelayHostPlanFields");
  return p.take();
}

}  // namespace

// The plain form for logs and messages, without type names or quotes.
std::string TermRelayHostPlan::String() const { return printPlan(*this, false); }

// The literal form, where quotes and type names show an empty text or an absent record clearly.
std::string TermRelayHostPlan::GoString() const { return printPlan(*this, true); }

}  // namespace protocol
