// The managed-host exchange: the report a host reconciler posts, the facts
// in it and their checks (coordsvc's hostfacts). The first input byte
// picks the entry, the rest is the body:
//   0: a host report: it decodes, writes and decodes to the same bytes;
//      sanitized, its facts keep only adoption facts that pass their checks
//      within 2048 bytes, a coordinator route and CA source of their sets
//      and a drift detail within limits, sanitizing again changes nothing,
//      and kept adoption facts pass again once stored and read back;
//   1: ttyd facts: the stored row is made exactly for facts that pass
//      their checks within 6144 bytes, its text reads back as the same
//      facts with the row's generation, phase and reason; stored text read
//      back is given only when it passes again;
//   2: validIPPort against a second reader of "ip:port" / "[ipv6]:port";
//   3: the plan answered to a host: it round-trips, and its text forms
//      never show the join token.
#include <fmt/format.h>

#include <charconv>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/protocol/termhost.h"

namespace {

template <typename T>
std::optional<std::string> roundTrip(std::string_view body, T& out) {
  if (!base::json::Decode(body, &out)) return std::nullopt;
  auto written = base::json::Encode(out);
  FUZZ_CHECK(written, body);
  T second{};
  FUZZ_CHECK(base::json::Decode(*written, &second), body, *written);
  auto again = base::json::Encode(second);
  FUZZ_CHECK(again && *again == *written, body, *written);
  return std::move(*written);
}

void report(std::string_view body) {
  protocol::TermRelayHostReport r;
  if (!roundTrip(body, r)) return;
  protocol::TermRelayHostFacts f = r.Facts;
  coordsvc::sanitizeTermHostFacts(f);
  if (f.Adopt) {
    FUZZ_CHECK(coordsvc::validAdoptFacts(f.Adopt), body);
    auto text = base::json::Encode(*f.Adopt);
    FUZZ_CHECK(text && text->size() <= 2048, body);
    protocol::TermRelayAdoptFacts back;
    FUZZ_CHECK(base::json::Decode(*text, &back), body, *text);
    FUZZ_CHECK(coordsvc::validAdoptFacts(back), body, *text);
  } else if (r.Facts.Adopt) {
    auto text = base::json::Encode(*r.Facts.Adopt);
    FUZZ_CHECK(!coordsvc::validAdoptFacts(r.Facts.Adopt) || !text || text->size() > 2048, body);
  }
  FUZZ_CHECK(f.CoordVia.empty() || f.CoordVia == "local" || f.CoordVia == "flag" || f.CoordVia == "sticky" ||
                 f.CoordVia == "default",
             body, f.CoordVia);
  FUZZ_CHECK(f.CAFrom.empty() || f.CAFrom == "flag" || f.CAFrom == "embedded", body, f.CAFrom);
  const auto& d = f.FrontDoor;
  FUZZ_CHECK(d.DriftLine >= 0 && d.DriftLine <= 9999 && d.DriftDirective.size() <= 32, body);
  if (!d.Drift) FUZZ_CHECK(d.DriftLine == 0 && d.DriftDirective.empty(), body);
  for (char c : d.DriftDirective) FUZZ_CHECK((c >= 'a' && c <= 'z') || c == '_', body, d.DriftDirective);
  // Everything else is kept as reported.
  FUZZ_CHECK(f.Arch == r.Facts.Arch && f.Warnings == r.Facts.Warnings && f.ManualRelayID == r.Facts.ManualRelayID &&
                 d.Origin == r.Facts.FrontDoor.Origin && d.Drift == r.Facts.FrontDoor.Drift,
             body);
  auto once = base::json::Encode(f);
  protocol::TermRelayHostFacts twice = f;
  coordsvc::sanitizeTermHostFacts(twice);
  auto again = base::json::Encode(twice);
  FUZZ_CHECK(once && again && *once == *again, body);
  // The ttyd part of the report goes through the same stored form.
  if (r.Ttyd) (void)coordsvc::ttydReportRow(r.Ttyd);
}

void ttyd(std::string_view body) {
  if (auto stored = coordsvc::decodeTtydFacts(body)) {
    FUZZ_CHECK(coordsvc::validTtydFacts(stored), body);
  }
  protocol::TermgwTtydFacts t;
  auto text = roundTrip(body, t);
  if (!text) return;
  const std::optional<protocol::TermgwTtydFacts> facts(t);
  const bool valid = coordsvc::validTtydFacts(facts);
  auto row = coordsvc::ttydReportRow(facts);
  FUZZ_CHECK(row.has_value() == (valid && text->size() <= 6144), body, *text);
  if (!row) return;
  FUZZ_CHECK(row->FactsJSON == *text && row->AppliedGen == t.Progress.AppliedGen && row->Phase == t.Progress.Phase &&
                 row->Reason == t.Progress.Reason,
             body);
  auto back = coordsvc::decodeTtydFacts(row->FactsJSON);
  FUZZ_CHECK(back, body, row->FactsJSON);
  auto rewritten = base::json::Encode(*back);
  FUZZ_CHECK(rewritten && *rewritten == *text, body);
  // The checks of the pieces agree with the whole.
  for (const auto& f : t.Files) FUZZ_CHECK(coordsvc::validTermHostFile(f, ""), body, f.Name);
  FUZZ_CHECK(coordsvc::validIPPort(t.Listen) && coordsvc::validTermHostBackups(t.Backups) &&
                 coordsvc::validTermHostCaps(t.Caps) && coordsvc::validTermHostProgress(t.Progress) &&
                 coordsvc::validTermHostEnvKeys(t.EnvKeys) && coordsvc::validTermHostUnitState(t.Termgw),
             body);
}

// "a.b.c.d:port" with an IPv4 address, or "[address]:port" (as the usual
// host-and-port form reads it, brackets may hold either kind) without a
// zone; the port 1 to 5 digits of 1-65535.
bool ipPort(std::string_view s) {
  std::string_view host, port;
  if (s.starts_with("[")) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    auto a = base::ParseAddr(host);
    if (!a || !a->Zone().empty() || s.find('[', 1) != std::string_view::npos || host.find(']') != std::string_view::npos)
      return false;
  } else {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    auto a = base::ParseAddr(host);
    if (!a || !a->Is4()) return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int p = 0;
  std::from_chars(port.data(), port.data() + port.size(), p);
  return p >= 1 && p <= 65535;
}

void ipPortReaders(std::string_view s) {
  FUZZ_CHECK(coordsvc::validIPPort(s) == ipPort(s), s, coordsvc::validIPPort(s) ? "accepted" : "refused");
}

void plan(std::string_view body) {
  protocol::TermRelayHostPlan p;
  if (!roundTrip(body, p)) return;
  constexpr std::string_view kToken = "jt_Zq9x7JoinTokenMarker";
  p.JoinToken.clear();
  const std::string plain = p.String() + p.GoString() + fmt::format("{}", p);
  if (plain.find(kToken) != std::string::npos) return;
  p.JoinToken = kToken;
  for (const std::string& shown : {p.String(), p.GoString(), fmt::format("{}", p)}) {
    FUZZ_CHECK(shown.find(kToken) == std::string::npos, body, shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto body = fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: report(body); break;
    case 1: ttyd(body); break;
    case 2: ipPortReaders(body); break;
    case 3: plan(body); break;
  }
  return 0;
}
