// Pure helpers of the start-up assembly: hosts and URLs derived from the
// TLS settings, relay metrics targets and the owner test.
#include "cmd/coord/adapters.h"

#include <fmt/format.h>

#include <set>

#include "cmd/coord/config.h"
#include "cmd/coord/initdb.h"
#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"
#include "internal/store/writerlock.h"

namespace coordcmd {

namespace {

// The port of "host:port"; "" when the text does not split or has none.
std::string tlsPort(std::string_view tlsAddr) {
  if (tlsAddr.empty()) return "";
  auto hp = base::SplitHostPort(tlsAddr);
  // An address that does not split gives the same "" as one without a port, so callers need a
  // single port.empty() check. "coord.example" ends up here or with an empty Port.
  if (!hp) return "";
  return hp->Port;
}

// Strips every leading and trailing bracket of either kind, without checking that they pair up:
// "[2001:db8::1]" becomes "2001:db8::1", a form ParseAddr can recognise.
std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<std::string> splitHosts(std::string_view list) {
  std::vector<std::string> out;
  if (base::TrimSpace(list).empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    part = base::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
    // Tested only after the part is stored, so a last entry with no comma behind it is kept. A
    // trailing comma leaves start at list.size(), where substr still is valid and gives an empty
    // part, which is dropped.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string agentCoordURLFromTLS(std::string_view tlsAddr, std::string_view hosts) {
  std::string port = tlsPort(tlsAddr);
  if (port.empty()) return "";
  auto list = splitHosts(hosts);
  if (list.empty()) return "";
  // Only the first entry counts, with its case as configured; unlike the fleet list, IP addresses
  // and "localhost" are accepted here.
  const std::string& h = list.front();
  if (h.find(':') == std::string::npos) return fmt::format("https://{}:{}", h, port);
  return fmt::format("https://[{}]:{}", h, port);
}

std::vector<std::string> fleetCoordURLsFromTLS(std::string_view tlsAddr, std::string_view hosts) {
  std::vector<std::string> out;
  std::string port = tlsPort(tlsAddr);
  if (port.empty()) return out;
  std::set<std::string> seen;
  for (const auto& entry : splitHosts(hosts)) {
    // Brackets and case go before the checks below, so that "[2001:db8::1]" is seen as an address,
    // "LocalHost" as localhost, and "Coord.Example" as a repeat of "coord.example".
    std::string h = base::ToLowerUnicode(trimBrackets(entry));
    if (base::ParseAddr(h)) continue;
    // insert both tests and records the name; its second is false for a repeat, so the first
    // occurrence fixes the position in the output.
    if (h == "localhost" || !seen.insert(h).second) continue;
    if (h.find(':') == std::string::npos) {
      out.push_back(fmt::format("https://{}:{}", h, port));
    } else {
      out.push_back(fmt::format("https://[{}]:{}", h, port));
    }
  }
  return out;
}

std::string downloadFetchBaseFromWebUIURL(std::string_view consoleURL) {
  std::string_view raw = base::TrimSpace(consoleURL);
  if (raw.empty()) return "";
  auto u = base::ParseUrl(raw);
  if (!u || u->Host.empty()) return "";
  if (u->Scheme != "http" && u->Scheme != "https") return "";
  return u->Scheme + "://" + u->Host;
}

base::Result<std::map<std::string, std::string>> parseRelayMetricsTargets(std::string_view text) {
  std::map<std::string, std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  // The optional lets JSON null decode to "no value" instead of failing; out then stays empty, as
  // for blank text.
  std::optional<std::map<std::string, std::string>> decoded;
  auto r = base::json::Decode(text, &decoded);
  if (!r) return base::Fail(base::Error::WithCause("parse COORD_RELAY_METRICS: " + r.error().Text(), r.error()));
  if (decoded) out = std::move(*decoded);
  return out;
}

// Unlike blank relay metrics text, an unreadable file is an error here, and an empty one gets no
// special case before the decoder. JSON null counts as an empty list.
base::Result<std::vector<protocol::DerpRegion>> loadDerpRegions(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return base::Fail(base::Error::WithCause("read --derp-regions-file: " + data.error().Text(), data.error()));
  std::optional<std::vector<protocol::DerpRegion>> regions;
  auto r = base::json::Decode(*data, &regions);
  if (!r) return base::Fail(base::Error::WithCause("parse --derp-regions-file: " + r.error().Text(), r.error()));
  if (!regions) return std::vector<protocol::DerpRegion>{};
  return std::move(*regions);
}

// The configured address is normalised once and captured by value, so the returned function does
// not depend on the adminEmail view staying alive.
std::function<bool(std::string_view)> makeIsOwnerEmail(std::string_view adminEmail) {
  std::string want = protocol::NormalizeEmail(adminEmail);
  return [want](std::string_view email) {
    // Without this guard, a given e-mail that normalises to nothing would equal an unset owner and
    // pass the test.
    if (want.empty()) return false;
    return protocol::NormalizeEmail(email) == want;
  };
}

std::string registryLoadHint(const base::Error& err) {
  return "load termgw host registry (if this is a read-only standby, its coord.db replica may not have caught up to "
         "migration 059 — public_entry/secret_enc_prev — or migration 062 — edge_label — yet; this is expected during "
         "a rollout and should self-resolve once replication catches up; NOTE: as of ListTermgwHosts pre-062 degrade, "
         "a missing edge_label column is caught THERE (silently, no error) and should never reach this path today — "
         "062 is named here only as a backstop in case that degrade is ever removed or bypassed): " +
         err.Text();
}

// For a writer the order matters: check the file, take the lock, then open, so the database is not
// opened read-write before the lock is held. If the open fails, out is destroyed on return and its
// reference to the lock goes with it.
base::Result<coordStore> openCoordStore(std::string_view dbPath, bool writable) {
  coordStore out;
  if (!writable) {
    // Lock stays null on this path, so users of the result must not assume it is set.
    TRY_ASSIGN(st, store::Open(dbPath, true));
    out.Store = std::move(st);
    return out;
  }
  TRY(assertExistingCoordDB(dbPath));
  auto lock = dbLock::Take(dbPath);
  // Failures other than a held lock are reported first, so that the "stop it first" advice below
  // appears only when another holder really exists.
  if (!lock && !base::Is(lock.error(), store::ErrLockHeld)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("coord.db {} cannot be locked for writing: {}", base::Quote(dbPath), lock.error().Text()),
        lock.error()));
  }
  if (!lock) {
    return base::Fail(base::Error::WithCause(
        fmt::format("coord.db {} is in use by another coord or a maintenance command (stop it first): {}",
                    base::Quote(dbPath), lock.error().Text()),
        lock.error()));
  }
  out.Lock = std::make_shared<dbLock>(std::move(*lock));
  TRY_ASSIGN(st, store::Open(dbPath, false));
  out.Store = std::move(st);
  return out;
}

}  // namespace coordcmd
