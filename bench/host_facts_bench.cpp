// The checks a managed host's report passes on every plan poll (about one
// per host every two minutes), on reports with every list at its limit.
//
// BM_SanitizeHostFacts/0: adoption facts with every list full (32
// environment keys, 8 drop-ins, 16 backups, 16 diff keys per file, the four
// rendered pieces, the three capabilities); they encode to more than
// 2048 bytes and are removed. Each iteration puts them back first (a copy
// of the record, counted in the time).
// BM_SanitizeHostFacts/1: the largest such adoption facts that are kept
// (the same lists, backups dropped until the encoding fits 2048 bytes):
// every field is matched. Nothing changes, so no copy is needed.
// BM_RelayHostReportFacts: a report whose facts encode to just under
// 8 KiB (those kept adoption facts, entry candidates and warnings).
// BM_TtydReportRow: terminal-gateway facts with every list full (three
// files with 16 diff keys each, 8 drop-ins, 32 environment keys, 16
// backups, three rendered pieces): checked and encoded for the store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/base/json.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/coordsvc/devterm/relayhost_state.h"

namespace {

using namespace protocol;

const std::string kSHA(64, 'a');

std::size_t encodedSize(const auto& v) { return base::json::Encode(v).value().size(); }

std::vector<std::string> numbered(const std::string& prefix, int n, const std::string& suffix = "") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

TermHostFile fileAtLimit(const std::string& name) {
  return {.Name = name, .Class = "restart_needed", .SHA256 = kSHA, .DiffKeys = numbered("Service.Environment:K", 16)};
}

std::vector<TermgwTtydBackup> backups(const std::string& piece) {
  std::vector<TermgwTtydBackup> out;
  for (int i = 0; i < 16; ++i) out.push_back({.Piece = piece, .TS = "20260101-1200" + std::to_string(10 + i), .Size = 4096});
  return out;
}

TermRelayAdoptFacts adoptAtLimits() {
  TermRelayAdoptFacts a{
      .RelayID = "rl-1",
      .VirtualIP = "10.168.0.9",
      .TokenHash = kSHA,
      .Unit = fileAtLimit("relay_unit"),
      .ExecProgram = "termgw_relay",
      .DropIns = numbered("d", 8, ".conf"),
      .UnitState = {.Active = true, .MainPID = 4242, .NRestarts = 3, .FragmentPath = "/etc/systemd/system/r.service"},
      .ProgramSHA256 = kSHA,
      .ProgramSize = 12'000'000,
      .ArgvMatch = true,
      .EnvKeys = numbered("RELAY_KEY_", 32),
      .EnvMatch = {.Coord = true, .CA = true, .Home = true, .Static = true},
      .CoordHost = "coord.example.com",
      .Rendered = {{"relay_unit", kSHA}, {"relay_env", kSHA}, {"relay_tmpfiles", kSHA}, {"relay_sysusers", kSHA}},
      .Tmpfiles = fileAtLimit("relay_tmpfiles"),
      .Sysusers = fileAtLimit("relay_sysusers"),
      .Socket = {.User = "termgw", .Group = "caddy", .Mode = "0660"},
      .ExtRoutes = 2,
      .ExtPing = 200,
      .Caps = {"facts", "adopt", "apply"},
      .Progress = {.AdoptGen = 3, .AppliedGen = 2, .Phase = "applied", .Reason = "ok"},
      .Backups = backups("relay_unit"),
  };
  return a;
}

// The same lists, with fewer backups and shorter diff keys until the
// encoding fits.
TermRelayAdoptFacts largestKeptAdopt() {
  auto a = adoptAtLimits();
  for (auto* f : {&a.Unit, &a.Tmpfiles, &a.Sysusers}) f->DiffKeys = numbered("K", 16);
  a.EnvKeys = numbered("E", 32);
  while (encodedSize(a) > 2048 && !a.Backups.empty()) a.Backups.pop_back();
  return a;
}

TermRelayHostFacts baseFacts() {
  return TermRelayHostFacts{
      .Arch = "amd64",
      .CaddyVersion = "v2.11.4",
      .CaddyGroup = "caddy",
      .EntryCandidates = {"https://term.example.com"},
      .FrontDoor = {.Origin = "https://term.example.com", .Routes = 2, .Imports = 1, .Drift = true, .DriftLine = 42,
                    .DriftDirective = "reverse_proxy"},
      .SnippetState = "current",
      .CAReadable = true,
      .TermgwVersion = "v0.8.1",
      .TermgwSHA256 = kSHA,
      .UnitActive = true,
      .UnitResult = "success",
      .SelfCheck = {{"ca", true}, {"ports", true}, {"snippet", true}},
      .CoordVia = "sticky",
      .CAFrom = "embedded",
  };
}

void BM_SanitizeHostFacts(benchmark::State& state) {
  const bool kept = state.range(0) == 1;
  const auto adopt = kept ? largestKeptAdopt() : adoptAtLimits();
  auto facts = baseFacts();
  facts.Adopt = adopt;
  coordsvc::sanitizeTermHostFacts(facts);
  if (facts.Adopt.has_value() != kept) std::abort();  // the case is not the one described
  state.counters["adopt_bytes"] = static_cast<double>(encodedSize(adopt));
  for (auto _ : state) {
    if (!kept) facts.Adopt = adopt;
    coordsvc::sanitizeTermHostFacts(facts);
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_SanitizeHostFacts)->Arg(0)->Arg(1);

void BM_RelayHostReportFacts(benchmark::State& state) {
  TermRelayHostReport report{.V = 1, .Generation = 3, .Phase = "running", .Reason = "waiting:front_door"};
  report.Facts = baseFacts();
  report.Facts.Adopt = largestKeptAdopt();
  for (int i = 0; encodedSize(report.Facts) < 8000; ++i) {
    report.Facts.Warnings.push_back("warning_category_" + std::to_string(i));
    report.Facts.EntryCandidates.push_back("https://entry-" + std::to_string(i) + ".example.com");
  }
  if (!coordsvc::relayHostReportFacts(report)) std::abort();
  state.counters["facts_bytes"] = static_cast<double>(encodedSize(report.Facts));
  for (auto _ : state) {
    auto r = coordsvc::relayHostReportFacts(report);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RelayHostReportFacts);

void BM_TtydReportRow(benchmark::State& state) {
  std::optional<TermgwTtydFacts> t = TermgwTtydFacts{
      .HostID = "gw-1",
      .Listen = "10.168.0.9:7681",
      .Upstream = "unix:/run/termgw/webterm.sock",
      .Files = {fileAtLimit("termgw_unit"), fileAtLimit("webterm_unit"), fileAtLimit("ttyd_tmpfiles")},
      .BinarySHA256 = kSHA,
      .Termgw = {.Active = true, .MainPID = 100, .FragmentPath = "/etc/systemd/system/termgw.service"},
      .Webterm = {.Active = true, .MainPID = 101, .FragmentPath = "/etc/systemd/system/webterm.service"},
      .ArgvCanonical = true,
      .Listen7681 = 1,
      .VIPListening = true,
      .JournalReadable = true,
      .ProbeAPI = 200,
      .ProbeHTML = 200,
      .EnvKeys = numbered("TERMGW_KEY_", 32),
      .Legacy = {.State = "done", .At = base::Time::Unix(1'800'000'000)},
      .Backups = backups("termgw_unit"),
      .Caps = {"facts", "adopt", "apply"},
      .Progress = {.AdoptGen = 2, .AppliedGen = 2, .Phase = "applied"},
      .Rendered = {{"termgw_unit", kSHA}, {"webterm_unit", kSHA}, {"ttyd_tmpfiles", kSHA}},
  };
  for (const auto& n : numbered("drop-in-", 8, ".conf")) t->DropIns.push_back({.Name = n, .Known = true});
  auto row = coordsvc::ttydReportRow(t);
  if (!row) std::abort();
  state.counters["ttyd_bytes"] = static_cast<double>(row->FactsJSON.size());
  for (auto _ : state) {
    auto r = coordsvc::ttydReportRow(t);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TtydReportRow);

}  // namespace

BENCHMARK_MAIN();
