// The long-poll answer for an account of 1,000 devices on a real database
// file: building the PeerList of one device (own-account peers with pair
// policies and suspension, hubs, shares, pending diagnostics, coordinator
// list, and the last-seen report write), and encoding it as the wire JSON.
// One bump of the account wakes all 1,000 polls: multiply the per-answer
// time by 1,000 for the time until the last answer of one wake-up (the
// store serialises the reads, so more threads add little).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/coordapi/peerentries.h"
#include "internal/coordapi/peers.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace {

constexpr int kDevices = 1000;

struct fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::string account;
  std::vector<protocol::DerpRegion> regions{{.RegionID = "r1", .Hostname = "relay1.example.com", .Port = 443}};
  std::vector<std::string> coordServers{"https://coord.example.com"};

  fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("coord-peers-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    account = *st->CreateAccount(ctx, "bench@example.com", "x", false);
    for (int i = 0; i < kDevices; ++i) {
      protocol::Device d;
      d.ID = "dev-" + std::to_string(i);
      d.AccountID = account;
      d.Hostname = "host-" + std::to_string(i);
      d.OS = "linux";
      d.PublicKey = "pk-" + std::to_string(i) + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
      d.VirtualIP = "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      d.VirtualIPv6 = "fd7a:115c:a1e0::" + std::to_string(i + 1);
      d.Endpoint = "192.0.2." + std::to_string(i % 250 + 1) + ":41641";
      d.CreatedAt = base::Time::Unix(1'700'000'000 + i);
      d.Tags = {"tag:server"};
      (void)st->CreateDevice(ctx, d);
    }
    // A few administrator rules, as a real fleet has.
    for (int i = 1; i <= 20; ++i) {
      (void)st->SetPairPolicy(ctx, "dev-0", "dev-" + std::to_string(i * 7), i % 2 ? "relay-only" : "blocked", "",
                              "admin");
      (void)st->SetDeviceSuspended(ctx, "dev-" + std::to_string(500 + i), true, "admin");
    }
  }
  ~fixture() {
    st.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

// Argument 1: the own-account entries are spliced from entries encoded
// once per listing (the server's way); 0: every entry is made for the
// answer.
coordapi::peerEntryCache* entriesFor(const benchmark::State& state) {
  static coordapi::peerEntryCache cache;
  return state.range(0) != 0 ? &cache : nullptr;
}

// Argument 2 (1): the answer is also encoded, as the server writes it.
void BM_BuildPeerList1000(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  coordapi::peerListEnv env{.Store = *f.st,
                            .Regions = f.regions,
                            .Writable = true,
                            .DefaultCoordServers = f.coordServers,
                            .BumpLifecycle = nullptr,
                            .Now = base::Time::Now(),
                            .Entries = entriesFor(state)};
  const bool encode = state.range(1) != 0;
  int i = static_cast<int>(state.thread_index());
  for (auto _ : state) {
    coordapi::peerListRequest req{.AccountID = f.account, .DeviceID = "dev-" + std::to_string(i++ % kDevices)};
    auto list = coordapi::buildPeerListAnswer(ctx, env, req, 1);
    if (!list) state.SkipWithError(list.error().Message.c_str());
    if (encode) {
      auto text = coordapi::encodePeerListAnswer(*list);
      coordapi::keepAnswerLists(*list);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildPeerList1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ArgNames({"entries", "encode"})
    ->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_BuildPeerList1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(8)
    ->ArgNames({"entries", "encode"})
    ->ArgsProduct({{0, 1}, {1}});

void BM_EncodePeerList1000(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  coordapi::peerListEnv env{.Store = *f.st,
                            .Regions = f.regions,
                            .Writable = false,
                            .DefaultCoordServers = f.coordServers,
                            .Now = base::Time::Now(),
                            .Entries = entriesFor(state)};
  coordapi::peerListRequest req{.AccountID = f.account, .DeviceID = "dev-1"};
  auto list = coordapi::buildPeerListAnswer(ctx, env, req, 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = coordapi::encodePeerListAnswer(*list);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Time per peer entry of the answer.
  const double peers =
      static_cast<double>((list->List.Peers ? list->List.Peers->size() : 0) + list->Own.size());
  state.counters["peers"] = peers;
  state.counters["sec_per_peer"] =
      benchmark::Counter(peers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodePeerList1000)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

// The account listing alone, which every answer reads once.
void BM_ListAccountDevices1000(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto list = f.st->ListDevicesByAccountID(ctx, f.account);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListAccountDevices1000)->Unit(benchmark::kMillisecond);

// The same rows as the answers take them: the store's listing of the
// account's generation, shared while no row changes, with the unwritten
// stamps laid over it.
void BM_SharedAccountListing1000(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto list = f.st->AccountDeviceListing(ctx, f.account);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SharedAccountListing1000)->Unit(benchmark::kMillisecond);

// One wake-up of the whole account: a change of one device row, 1,000
// polls parked on the notifier, one bump, every answer built on a pool of
// 16 workers (the server's default), sharing the store's listing of the
// account's new generation as the server does. Time until the last
// answer; CPU time is the whole process's.
void BM_WakeAccount1000(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  topology::Notifier n;
  coordapi::peerListEnv env{.Store = *f.st,
                            .Regions = f.regions,
                            .Writable = true,
                            .DefaultCoordServers = f.coordServers,
                            .BumpLifecycle = nullptr,
                            .Now = base::Time::Now(),
                            .Entries = entriesFor(state)};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::vector<std::jthread> pool;
  for (int i = 0; i < 16; ++i) {
    pool.emplace_back([&] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stop || !jobs.empty(); });
          if (jobs.empty()) return;
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        job();
      }
    });
  }
  for (auto _ : state) {
    std::atomic<int> done{0};
    std::vector<topology::WaitHandle> handles;
    handles.reserve(kDevices);
    const auto since = n.Version(f.account);
    for (int i = 0; i < kDevices; ++i) {
      auto aw = n.WaitAsync(f.account, since, [&, i](std::uint64_t v) {
        std::lock_guard lock(mu);
        jobs.emplace_back([&, i, v] {
          coordapi::peerListRequest req{.AccountID = f.account, .DeviceID = "dev-" + std::to_string(i)};
          auto list = coordapi::buildPeerListAnswer(ctx, env, req, v);
          auto text = coordapi::encodePeerListAnswer(*list);
          coordapi::keepAnswerLists(*list);
          benchmark::DoNotOptimize(text);
          done.fetch_add(1);
          done.notify_all();
        });
        cv.notify_one();
      });
      handles.push_back(std::move(aw.Handle));
    }
    (void)f.st->UpdateDeviceEndpoint(ctx, "dev-1", "192.0.2.1:" + std::to_string(1000 + state.iterations()));
    n.Bump(f.account);
    for (int d = done.load(); d < kDevices; d = done.load()) done.wait(d);
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  state.counters["answers"] = kDevices;
}
BENCHMARK(BM_WakeAccount1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
