// The servers page's device-terminal card from a given read-model view, as
// the console owner sees it: 100 relays (half of them managed by a host),
// 100 relay hosts (every fourth a manual relay with its adoption state and
// actions, every tenth folded away, reasons and reported errors in words,
// coordinator paths), 50 terminal hosts of the ttyd table with their
// actions, five signing keys, the switch in pilot with a pilot list and a
// version pin. Each iteration builds the card's view and renders it whole.
// Aim: under 10 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/coordsvc/query/devterm_server.h"
#include "internal/webui/servers/servers_devterm.h"
#include "internal/webui/servers/templates/servers_devterm.h"

namespace {

// Relays and hosts are tied together by index: host row i names relay-i, so kHosts must not exceed
// kRelays or the extra rows would point at relays absent from the list.
constexpr int kRelays = 100;
constexpr int kHosts = 100;
constexpr int kTtyd = 50;

// Field values come from the row index by remainder and times from one fixed instant, so each run
// gets an identical view and the size counter stays comparable between runs.
coordsvc::DevTermServerView makeView() {
  const base::Time at = base::Time::Unix(1'790'000'000);
  coordsvc::DevTermServerView v;
  v.Mode = "pilot";
  v.Pilot = {.Accounts = {"acct_1", "acct_2", "acct_3"}, .Devices = {"dev_100001", "dev_100002"}};
  v.IdleReclaimSec = 86400;
  v.OwnerGranted = true;
  // Every ninth relay is pending (0, 9, … 99, twelve in all), and since those indexes also divide
  // by three, each pending relay is offline too. Even relays carry the device id of the host row
  // with the same index: relay-42 names dev_100042.
  for (int i = 0; i < kRelays; ++i) {
    const std::string id = "relay-" + std::to_string(i);
    v.Relays.push_back({.RelayID = id,
                        .Name = "中转 " + std::to_string(i),
                        .EntryOrigin = "https://" + id + ".example.com",
                        .State = i % 9 == 0 ? "pending" : "active",
                        .IsDefault = i == 0,
                        .VirtualIP = "100.96.0." + std::to_string(i + 1),
                        .Online = i % 3 != 0,
                        .CertExpiresAt = at,
                        .LastSeenAt = at,
                        .HostDeviceID = i % 2 == 0 ? "dev_" + std::to_string(100000 + i) : std::string()});
  }
  coordsvc::DevTermRelayHostsView hosts;
  hosts.Termgw = {.Setting = "v0.8.1", .Latest = "v0.8.2"};
  // Read with the same i % 6 as kReasons below, so the two arrays must keep equal length and
  // order: index 1 pairs "degraded" with the failed self-check.
  static const char* const kCategories[] = {"online", "degraded", "failed", "enrolling", "off", "review"};
  static const char* const kReasons[] = {"", "selfcheck_failed:dt_ping", "unit_failed:user",
                                         "download_partial:5000000_of_10000000", "desired_off", ""};
  for (int i = 0; i < kHosts; ++i) {
    coordsvc::DevTermRelayHostRow row;
    row.DeviceID = "dev_" + std::to_string(100000 + i);
    row.Label = "relay-host-" + std::to_string(i);
    row.Generation = 3 + i;
    // The period of five is independent of the six categories, so the two fields mix: row 10 has
    // category "off" but is desired "on".
    row.Desired = i % 5 == 4 ? "off" : "on";
    row.RelayID = "relay-" + std::to_string(i);
    row.Managed = true;
    row.EntryOrigin = "https://relay-" + std::to_string(i) + ".example.com";
    row.EntryVerified = i % 2 == 0;
    row.Category = kCategories[i % 6];
    row.Reason = kReasons[i % 6];
    row.CanEnable = true;
    row.CanRetry = i % 3 == 0;
    row.CanConfirmFrontDoor = i % 7 == 0;
    row.SeenAt = at;
    row.TermgwVersion = "v0.8.1";
    row.CoordViaText = "经 mesh 到 coord";
    row.CAFromText = "CA 来自计划";
    row.DriftText = i % 8 == 0 ? "第 12 行 reverse_proxy 与基线不同" : "";
    row.Folded = i % 10 == 9;
    // Replaces the category chosen above but leaves the reason: row 8 becomes "manual" and still
    // carries "unit_failed:user". Multiples of eight are managed and can be released or applied,
    // the rest can only be adopted: 13 and 12 of the 25 rows.
    if (i % 4 == 0) {
      row.Category = "manual";
      row.Adopt = coordsvc::RelayAdoptView{.Category = i % 8 == 0 ? "managed" : "adoptable",
                                           .Text = i % 8 == 0 ? "托管 · 正常" : "可接管",
                                           .RelayID = row.RelayID,
                                           .RelayName = "中转 " + std::to_string(i),
                                           .IsDefault = i == 0,
                                           .AdoptGen = 2,
                                           .ApplyGen = 1,
                                           .Locked = i % 8 == 0,
                                           .CanAdopt = i % 8 != 0,
                                           .CanRelease = i % 8 == 0,
                                           .CanApply = i % 8 == 0};
    }
    // Keeps the total equal to the number of flagged rows, ten here (9, 19, … 99). It reads the
    // row before the move below gives its contents away.
    if (row.Folded) ++hosts.Folded;
    hosts.Rows.push_back(std::move(row));
  }
  // Ids start at 200000 so that they cannot collide with the relay hosts' ids from 100000.
  for (int i = 0; i < kTtyd; ++i) {
    hosts.TtydHosts.push_back({.DeviceID = "dev_" + std::to_string(200000 + i),
                               .Label = "term-host-" + std::to_string(i),
                               .HostID = "gw-" + std::to_string(i),
                               .Category = i % 2 == 0 ? "managed" : "adoptable",
                               .Text = i % 2 == 0 ? "托管 · 正常" : "可接管",
                               .BinaryText = "v0.8.1 · 托管构建",
                               .Desired = i % 2 == 0 ? "adopt" : "",
                               .AdoptGen = 1,
                               .CanAdopt = i % 2 != 0,
                               .CanRelease = i % 2 == 0,
                               .CanApply = i % 4 == 0});
  }
  v.RelayHosts = std::move(hosts);
  for (int k = 0; k < 5; ++k) {
    v.Keys.push_back({.Kid = "k" + std::to_string(k), .State = k == 4 ? "active" : "retired", .CreatedAt = at});
  }
  return v;
}

void BM_DevTermCard(benchmark::State& state) {
  // Built once outside the loop, so the cost of making the sample data is not timed.
  const coordsvc::DevTermServerView v = makeView();
  const html::Secret csrf(std::string(64, 'c'));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const webui::templates::devtermServerCard card = webui::devtermServerCardOf(v, csrf, false, true, {}, {}, {});
    // Take() consumes the builder, so every round needs a new one, and its construction counts
    // towards the measured time.
    html::Builder b(1 << 20);
    webui::templates::servers_devterm(b, card);
    html::Raw out = std::move(b).Take();
    bytes = out.str().size();
    benchmark::DoNotOptimize(out);
  }
  // The size of the last round's output, not a sum over rounds.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DevTermCard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
