// Checks of the untrusted facts a managed host reports, against fixed
// limits and forms.
#include "internal/coordsvc/hosts/hostfacts.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "internal/base/json.h"
#include "internal/base/netip.h"

namespace coordsvc {
namespace {

using nameSet = std::set<std::string, std::less<>>;

// Every pattern is matched against the whole text.
struct factPatterns {
  RE2 hostKey{"^[a-z0-9][a-z0-9-]{0,31}$"};
  RE2 sha256{"^[0-9a-f]{64}$"};
  RE2 pieceName{"^[a-z0-9][a-z0-9_]{0,31}$"};
  // An optional section such as "Service." comes before one of three forms: "Environment:" with a
  // variable name, "ExecStart:" with a flag name, or a plain directive. "Service.User" and
  // "ExecStart:port" match; "service.User" does not. The parts together can exceed 64 bytes, so
  // validTermHostFile limits the length separately.
  RE2 diffKey{
      "^([A-Z][A-Za-z]{0,31}\\.)?(Environment:[A-Za-z_][A-Za-z0-9_]{0,63}|ExecStart:[A-Za-z0-9_-]{1,48}|"
      "[A-Za-z][A-Za-z0-9]{0,47})$"};
  RE2 dropIn{"^[A-Za-z0-9_.@-]{1,64}\\.conf$"};
  RE2 envKey{"^[A-Za-z_][A-Za-z0-9_]{0,63}$"};
  RE2 absPath{"^/[A-Za-z0-9_.@/-]{0,255}$"};
  // The pattern sets no length; validPhaseWord adds the limit of 64 bytes and lets the empty text
  // through.
  RE2 phaseWord{"^[a-z0-9][a-z0-9_:.-]*$"};
  // Checks the form only, as in "20260101-120000", not whether the digits make a real date.
  RE2 backupStamp{"^[0-9]{8}-[0-9]{6}$"};
  RE2 account{"^[a-z_][a-z0-9_-]{0,31}$"};
  RE2 fileMode{"^[0-7]{4}$"};
  // A colon is allowed only inside brackets, so "[2001:db8::1]" passes while "host:443" and a URL
  // fail.
  RE2 hostName{"^([A-Za-z0-9.-]{1,253}|\\[[0-9A-Fa-f:.]{2,45}\\])$"};
  RE2 driftDirective{"^[a-z_]{1,32}$"};
};

// Built with the program's other statics, before any report arrives.
const factPatterns pat;

// This set has no empty entry, so a file without a class is refused. kLegacyStates and
// kRelayPrograms do contain "", which makes those two fields optional.
const nameSet kFileClasses{"absent", "managed", "equivalent", "restart_needed", "blocked"};
const nameSet kHostCaps{"facts", "adopt", "apply"};
const nameSet kTtydPieces{"termgw_unit", "webterm_unit", "ttyd_tmpfiles"};
const nameSet kRelayPieces{"relay_unit", "relay_env", "relay_tmpfiles", "relay_sysusers"};
const nameSet kLegacyStates{"", "absent", "pending", "partial", "done"};
const nameSet kRelayPrograms{"", "termgw_relay", "opt_termgw", "other"};
const nameSet kCoordVias{"local", "flag", "sticky", "default"};
const nameSet kCAFroms{"flag", "embedded"};

constexpr std::size_t kMaxAdoptFactsBytes = 2048;
constexpr std::size_t kMaxTtydFactsBytes = 6144;

// The one way to a pattern in this code. Use emptyOr instead for a field that the host may leave
// out.
bool full(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }
bool emptyOr(std::string_view s, const RE2& re) { return s.empty() || full(s, re); }
bool in(const nameSet& set, std::string_view s) { return set.contains(s); }
// Refuses an IPv6 address with a zone, such as "fe80::1%eth0", because a zone has meaning only on
// the host that reports it.
bool isIP(std::string_view s) {
  auto a = base::ParseAddr(s);
  return a && a->Zone().empty();
}
bool validPhaseWord(std::string_view s) { return s.empty() || (s.size() <= 64 && full(s, pat.phaseWord)); }
bool validDropIns(const std::vector<std::string>& names) {
  return names.size() <= 8 && std::all_of(names.begin(), names.end(), [](const auto& n) { return full(n, pat.dropIn); });
}
// Tells a file that was not reported from one reported badly. A file with only a class counts as
// reported and then fails in validTermHostFile for want of a name.
bool emptyFile(const protocol::TermHostFile& f) {
  return f.Name.empty() && f.Class.empty() && f.SHA256.empty() && f.DiffKeys.empty();
}

}  // namespace

// Refers to a static of this source file, so it must not be called while statics of another source
// file are being initialised.
const nameSet& ttydPieces() { return kTtydPieces; }
const nameSet& relayPieces() { return kRelayPieces; }

bool validTermHostFile(const protocol::TermHostFile& f, std::string_view expectedName) {
  if (!full(f.Name, pat.pieceName) || (!expectedName.empty() && f.Name != expectedName)) return false;
  if (!in(kFileClasses, f.Class) || !emptyOr(f.SHA256, pat.sha256)) return false;
  if (f.DiffKeys.size() > 16) return false;
  return std::all_of(f.DiffKeys.begin(), f.DiffKeys.end(),
                     [](const std::string& k) { return k.size() <= 64 && full(k, pat.diffKey); });
}

bool validTermHostUnitState(const protocol::TermHostUnitState& u) {
  return u.MainPID >= 0 && u.NRestarts >= 0 && emptyOr(u.FragmentPath, pat.absPath);
}

bool validTermHostProgress(const protocol::TermHostProgress& p) {
  return p.AdoptGen >= 0 && p.AppliedGen >= 0 && validPhaseWord(p.Phase) && validPhaseWord(p.Reason);
}

bool validTermHostEnvKeys(const std::vector<std::string>& keys) {
  return keys.size() <= 32 && std::all_of(keys.begin(), keys.end(), [](const auto& k) { return full(k, pat.envKey); });
}

// The keys must be names from allowed and the values lower-case SHA-256 digests in hex; an empty
// map passes.
bool validTermHostRendered(const std::map<std::string, std::string>& rendered, const nameSet& allowed) {
  if (rendered.size() > 8) return false;
  return std::all_of(rendered.begin(), rendered.end(),
                     [&](const auto& kv) { return in(allowed, kv.first) && full(kv.second, pat.sha256); });
}

bool validIPPort(std::string_view text) {
  auto hp = base::SplitHostPort(text);
  if (!hp || !isIP(hp->Host)) return false;
  const std::string& p = hp->Port;
  int port = 0;
  // from_chars takes no plus sign and no leading space, and stops at the first character that is
  // not a digit. The comparison of end with the end of the text therefore refuses "80x", and port
  // stays 0 when nothing could be read.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return !p.empty() && p.size() <= 5 && p.front() != '-' && ec == std::errc() && end == p.data() + p.size() &&
         port >= 1 && port <= 65535;
}

bool validTermHostBackups(const std::vector<protocol::TermgwTtydBackup>& backups) {
  if (backups.size() > 16) return false;
  return std::all_of(backups.begin(), backups.end(), [](const auto& b) {
    // The piece needs only the form of a piece name here; it is not looked up in the sets of
    // managed pieces.
    return (b.Piece == "staging" || full(b.Piece, pat.pieceName)) && full(b.TS, pat.backupStamp) && b.Size >= 0;
  });
}

bool validTermHostCaps(const std::vector<std::string>& caps) {
  // Only the count and the membership are tested. A repeated capability passes as long as the list
  // has no more than three entries.
  return caps.size() <= kHostCaps.size() &&
         std::all_of(caps.begin(), caps.end(), [](const auto& c) { return in(kHostCaps, c); });
}

// Only HostID and Listen must be filled in; the other fields pass with their default values. The
// first failing field ends the check.
bool validTtydFacts(const std::optional<protocol::TermgwTtydFacts>& t) {
  if (!t) return false;
  if (!full(t->HostID, pat.hostKey) || !validIPPort(t->Listen)) return false;
  // substr(5) cuts off "unix:" and keeps the slash, so "unix:/run/x.sock" is matched as the path
  // "/run/x.sock".
  if (!t->Upstream.empty() && !(t->Upstream.starts_with("unix:/") && full(t->Upstream.substr(5), pat.absPath))) {
    return false;
  }
  if (t->Files.size() > kTtydPieces.size()) return false;
  nameSet seen;
  for (const auto& f : t->Files) {
    // insert reports false for a name already seen, so each piece can appear once. The lookup in
    // kTtydPieces also refuses relay pieces, which validTermHostFile accepts when it is given no
    // expected name.
    if (!validTermHostFile(f, "") || !in(kTtydPieces, f.Name) || !seen.insert(f.Name).second) return false;
  }
  if (t->DropIns.size() > 8) return false;
  for (const auto& d : t->DropIns) {
    if (!full(d.Name, pat.dropIn)) return false;
  }
  if (!emptyOr(t->BinarySHA256, pat.sha256)) return false;
  if (!validTermHostUnitState(t->Termgw) || !validTermHostUnitState(t->Webterm)) return false;
  if (t->Listen7681 < 0 || t->ProbeAPI < 0 || t->ProbeAPI > 999 || t->ProbeHTML < 0 || t->ProbeHTML > 999) {
    return false;
  }
  if (!validTermHostEnvKeys(t->EnvKeys) || !in(kLegacyStates, t->Legacy.State) || !validTermHostBackups(t->Backups)) {
    return false;
  }
  return validTermHostRendered(t->Rendered, kTtydPieces) && validTermHostCaps(t->Caps) &&
         validTermHostProgress(t->Progress);
}

// RelayID, VirtualIP, TokenHash and the relay unit are required. Tmpfiles and Sysusers may be left
// out entirely, but once any part of them is filled in they must carry their own piece name.
bool validAdoptFacts(const std::optional<protocol::TermRelayAdoptFacts>& a) {
  if (!a) return false;
  if (!full(a->RelayID, pat.hostKey) || !isIP(a->VirtualIP) || !full(a->TokenHash, pat.sha256)) return false;
  if (!validTermHostFile(a->Unit, "relay_unit") || !in(kRelayPrograms, a->ExecProgram)) return false;
  if (!validDropIns(a->DropIns) || !validTermHostUnitState(a->UnitState)) return false;
  if (!emptyOr(a->ProgramSHA256, pat.sha256) || a->ProgramSize < 0) return false;
  if (!validTermHostEnvKeys(a->EnvKeys) || !emptyOr(a->CoordHost, pat.hostName)) return false;
  if (!validTermHostRendered(a->Rendered, kRelayPieces)) return false;
  if (!emptyFile(a->Tmpfiles) && !validTermHostFile(a->Tmpfiles, "relay_tmpfiles")) return false;
  if (!emptyFile(a->Sysusers) && !validTermHostFile(a->Sysusers, "relay_sysusers")) return false;
  if (!emptyOr(a->Socket.User, pat.account) || !emptyOr(a->Socket.Group, pat.account) ||
      !emptyOr(a->Socket.Mode, pat.fileMode)) {
    return false;
  }
  if (a->ExtRoutes < 0 || a->ExtPing < 0 || a->ExtPing > 999) return false;
  return validTermHostCaps(a->Caps) && validTermHostProgress(a->Progress) && validTermHostBackups(a->Backups);
}

// Works in place and has no result to test. One bad adoption field drops the whole Adopt block,
// while the other fields are cleared one by one.
void sanitizeTermHostFacts(protocol::TermRelayHostFacts& f) {
  if (f.Adopt) {
    // The limit applies to the coordinator's own encoding, so spacing or unknown keys in the
    // host's text do not count towards the 2048 bytes.
    auto text = base::json::Encode(*f.Adopt);
    if (!text || text->size() > kMaxAdoptFactsBytes || !validAdoptFacts(f.Adopt)) f.Adopt.reset();
  }
  if (!in(kCoordVias, f.CoordVia)) f.CoordVia.clear();
  if (!in(kCAFroms, f.CAFrom)) f.CAFrom.clear();
  auto& d = f.FrontDoor;
  // The detail belongs to a reported drift: with Drift false, a valid line and directive are
  // cleared too. The Drift flag itself is left as it is.
  const bool keep = d.Drift && d.DriftLine >= 0 && d.DriftLine <= 9999 && emptyOr(d.DriftDirective, pat.driftDirective);
  if (!keep) {
    d.DriftLine = 0;
    d.DriftDirective.clear();
  }
}

std::optional<store::TermgwHostAdoptReportRow> ttydReportRow(const std::optional<protocol::TermgwTtydFacts>& t) {
  // Must stay ahead of the encoding: it also refuses an empty optional, which the next line
  // dereferences.
  if (!validTtydFacts(t)) return std::nullopt;
  auto text = base::json::Encode(*t);
  if (!text || text->size() > kMaxTtydFactsBytes) return std::nullopt;
  // The generation, phase and reason are copied out of the facts, so the row holds them beside the
  // JSON that contains them too.
  return store::TermgwHostAdoptReportRow{.AppliedGen = t->Progress.AppliedGen,
                                         .Phase = t->Progress.Phase,
                                         .Reason = t->Progress.Reason,
                                         .FactsJSON = std::move(*text)};
}

std::optional<protocol::TermgwTtydFacts> decodeTtydFacts(std::string_view text) {
  protocol::TermgwTtydFacts t;
  if (!base::json::Decode(text, &t)) return std::nullopt;
  // Wrapped in an optional because validTtydFacts takes one; the same checks then apply on reading
  // as on storing.
  std::optional<protocol::TermgwTtydFacts> out(std::move(t));
  if (!validTtydFacts(out)) return std::nullopt;
  return out;
}

}  // namespace coordsvc
