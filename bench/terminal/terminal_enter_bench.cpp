// The slot-note overlay's merge for one device among 10,000 live entries
// of other keys, and baking the five enter URLs of one device row.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/termproto/termproto.h"
#include "internal/webui/terminals/slot_notes.h"
#include "internal/webui/terminals/terminal_enter.h"

namespace {

// The overlay is filled once, outside the timed loop. Puts and merges share one fixed time, so no
// entry ages however long the run lasts.
void BM_OverlayMerge(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  webui::slotNoteOverlay o;
  const base::Time now = base::Time::Unix(1'800'000'000);
  // Each other device gets one note, in slots 1 to 5 by turns: i = 7 gives dev-7 slot 3.
  for (int i = 0; i < others; ++i)
    o.Put("coord", "dev-" + std::to_string(i), "acct_a", 1 + i % 5, "note " + std::to_string(i), now);
  // Slot 2 is also in the stored notes below, so the merge meets both an overlap and slots with
  // only a stored note.
  o.Put("coord", "dev-x", "acct_a", 2, "pending", now);
  const webui::slotNoteOverlay::notes stored{{1, "a"}, {2, "b"}, {3, "c"}};
  for (auto _ : state) {
    auto got = o.Merge("coord", "dev-x", "acct_a", stored, now);
    benchmark::DoNotOptimize(got);
  }
  state.counters["entries"] = static_cast<double>(o.Size());
}
BENCHMARK(BM_OverlayMerge)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_BakeFiveEnterURLs(benchmark::State& state) {
  base::Values themed;
  themed.Set("theme", R"({"background":"#000000","cursor":"#111111","foreground":"#ffffff"})");
  themed.Set("fontSize", "14");
  themed.Set("fontFamily", "Menlo,Consolas,\"Noto Sans Mono CJK SC\",\"Microsoft YaHei Mono\",monospace");
  std::string args[5];
  // Slots count from 1, the array from 0. Deriving here keeps that cost out of the timing.
  for (int s = 1; s <= 5; ++s) args[s - 1] = termproto::DeriveTerminalSlotArg("10.168.0.2", "dev-1", s);
  for (auto _ : state) {
    // One iteration bakes all five URLs, so the reported time is per device row, not per URL.
    for (int s = 0; s < 5; ++s) {
      auto url = webui::bakeEnterURLFromBase(themed, args[s], "build box " + std::to_string(s + 1), "htop -d 10",
                                             "h1", "d-dev-1", true, true);
      benchmark::DoNotOptimize(url);
    }
  }
}
BENCHMARK(BM_BakeFiveEnterURLs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
