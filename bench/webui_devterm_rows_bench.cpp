// The device-terminal page's rows from a given read-model view: 200 own
// rows, each with five slots (two sessions, a remark, relay pickers over
// three relays, a user picker, a guest sharing one user), built into row
// views and rendered as the body's table rows. The view is made once; each
// iteration builds and renders all 200 rows. Aim: under 20 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/webui/terminals/devterm.h"
#include "internal/webui/terminals/templates/devterm.h"

namespace {

// Fills the view in memory, with no store behind it, so the benchmark measures row building and
// rendering alone. Rows share one shape and differ only in values derived from i.
coordsvc::DeviceTerminalsView makeView(int n) {
  coordsvc::DeviceTerminalsView v;
  v.Mode = "on";
  for (int r = 0; r < 3; ++r) {
    const std::string id = "relay-" + std::to_string(r);
    v.Relays.push_back({.RelayID = id, .Name = "中转 " + std::to_string(r),
                        .EntryOrigin = "https://" + id + ".example.test", .IsDefault = r == 0, .Online = r != 2});
  }
  for (int i = 0; i < n; ++i) {
    coordsvc::DeviceTerminalRow row;
    row.DeviceID = "dev_" + std::to_string(100000 + i);
    row.Label = "build-server-" + std::to_string(i);
    row.Hostname = "host-" + std::to_string(i) + ".lan";
    row.VirtualIP = "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    // Rows 0, 7, 14 and so on are offline, 29 of 200, and Openable below follows the same flag.
    row.Online = i % 7 != 0;
    row.OS = "linux";
    row.Supported = true;
    row.MinVersion = "v2.42.0";
    row.Role = "owner";
    row.ShellUser = "alice";
    row.ShellUserEditable = true;
    row.OwnerUser = "alice";
    row.Helper = "running";
    row.Openable = row.Online;
    row.UserPickable = true;
    row.EligibleUsers = {"alice", "bob", "carol", "deploy"};
    row.DefaultRelayID = "relay-0";
    row.LastSeenAt = base::Time::Unix(1'790'000'000);
    row.LastError = coordsvc::DevTermLastError{"relay_device_unreachable", base::Time::Unix(1'789'990'000)};
    // Gives every slot the same relay options and the "picker" cell first. Slot numbers are
    // 1-based while the array index is 0-based.
    for (int s = 0; s < 5; ++s) {
      coordsvc::DevTermSlot& slot = row.Slots[s];
      slot.Slot = s + 1;
      slot.OpenRelayID = "relay-0";
      slot.RelayOptions = {{.RelayID = "relay-0", .First = true, .Online = true, .Selectable = true},
                           {.RelayID = "relay-1", .Online = true, .Selectable = true},
                           {.RelayID = "relay-2"}};
      slot.RelayCell = "picker";
    }
    // Must come after the loop, which would otherwise overwrite the "switch" and "fixed" cells
    // with "picker". Slots 2 and 4 stay as the loop left them.
    row.Slots[0].State = "in_use";
    row.Slots[0].User = "alice";
    row.Slots[0].RelayID = "relay-0";
    row.Slots[0].RelayCell = "switch";
    row.Slots[1].State = "detached";
    row.Slots[1].IdleSec = 3725;
    row.Slots[1].User = "bob";
    row.Slots[1].RelayID = "relay-1";
    row.Slots[1].RelayCell = "fixed";
    row.Slots[3].Remark = "日志 " + std::to_string(i);
    row.Shared = {{.ShareID = "share_" + std::to_string(i), .GranteeAccountID = "acct_g",
                   .GranteeEmail = "guest@example.test", .User = "bob", .Bound = true,
                   .Sessions = {{.Slot = 1, .User = "bob", .State = "in_use", .CreatedAt = base::Time::Unix(1'789'000'000)}}}};
    v.Rows.push_back(std::move(row));
  }
  return v;
}

void BM_DevTermRows(benchmark::State& state) {
  const coordsvc::DeviceTerminalsView v = makeView(static_cast<int>(state.range(0)));
  const html::Secret csrf(std::string(64, 'c'));
  // Fixed rather than read from the clock, and equal to each row's LastSeenAt, so output that
  // depends on ages is the same on every run.
  const base::Time now = base::Time::Unix(1'790'000'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh builder each round, because Take below is called on an rvalue and gives the builder
    // up. Its allocation is therefore part of the timing.
    html::Builder b(1 << 20);
    for (const auto& row : v.Rows) webui::templates::devterm_row(b, webui::devtermRowViewOf(v, row, csrf, now));
    html::Raw out = std::move(b).Take();
    bytes = out.str().size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DevTermRows)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
