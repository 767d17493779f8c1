// The terminals page over a real SQLite file: 50 accounts of 20 devices
// each, the local session lists given by a stand-in manager (three live
// slots per account, one of them attached), two slot notes and one preset
// per account. The owner's whole body (every account's card built and
// rendered), one device row, and, with root and tmux, one real listing of
// an account's tmux server (the page asks once per card).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/crypto/random.h"
#include "internal/store/store.h"
#include "internal/webterm/tmux.h"
#include "internal/webui/frame/console.h"

namespace {

using namespace std::chrono_literals;

// Two benchmarks send GET requests through the console's routes over a shared fixture; the third
// leaves the fixture alone and times AccountTmux against a tmux server it starts itself. The
// fixture fills the store and a map of sessions per account, then opens the console with that map
// behind the session manager interface, so listing an account's sessions costs a lookup and a
// copy. Device addresses and session names are built from the same account number and must stay in
// step, or the sessions would match no device.
constexpr int kAccounts = 50;
constexpr int kDevicesPerAccount = 20;

// Answers List from a map filled beforehand. The kill methods report success and change nothing,
// so the lists stay the same for the whole run.
class givenSessions final : public webterm::SessionManager {
 public:
  // std::less<> lets List look up a string_view without building a std::string first.
  std::map<std::string, std::vector<termproto::Session>, std::less<>> byAccount;
  base::Result<std::vector<termproto::Session>> List(const base::Context&, std::string_view accountID) override {
    auto it = byAccount.find(accountID);
    // An unknown account is an empty list, not an error. A known one is copied out, so the caller
    // cannot change the map.
    return it == byAccount.end() ? std::vector<termproto::Session>{} : it->second;
  }
  base::Result<void> Kill(const base::Context&, std::string_view, std::string_view) override { return {}; }
  base::Result<void> KillDeviceSessions(const base::Context&, std::string_view, std::string_view,
                                        std::string_view) override {
    return {};
  }
  base::Result<void> KillDeviceSessionsForAccount(const base::Context&, std::string_view, std::string_view,
                                                  std::string_view) override {
    return {};
  }
  base::Result<std::vector<termproto::HostWebtermSession>> ListAllHostSessions(const base::Context&) override {
    return std::vector<termproto::HostWebtermSession>{};
  }
  base::Result<void> KillBySocket(const base::Context&, std::string_view, std::uint32_t, std::uint32_t,
                                  std::string_view) override {
    return {};
  }
};

struct Fixture : bench::Console {
  Fixture() : bench::Console("webui-terminals-bench") {
    auto ctx = base::Context::Background();
    auto sessions = std::make_shared<givenSessions>();
    for (int a = 0; a < kAccounts; ++a) {
      const std::string acct = *st->CreateAccount(ctx, "user" + std::to_string(100 + a) + "@example.test", "x", false);
      for (int d = 0; d < kDevicesPerAccount; ++d) {
        protocol::Device dev;
        dev.ID = "dev_" + std::to_string(a) + "_" + std::to_string(d);
        dev.AccountID = acct;
        dev.Hostname = "host-" + dev.ID;
        dev.OS = "linux";
        dev.PublicKey = "pk-" + dev.ID;
        // Account a and device d give 10.168.(a+1).(d+2): dev_7_3 has 10.168.8.5. The session
        // names below repeat this address with each part padded to three digits.
        dev.VirtualIP = "10.168." + std::to_string(a + 1) + "." + std::to_string(d + 2);
        // One second apart within an account, so no two of its devices share a creation time.
        dev.CreatedAt = base::Time::Unix(1'780'000'000 + d);
        (void)st->CreateDevice(ctx, dev);
      }
      const std::string vip = "010168" + fmt::format("{:03d}", a + 1);
      // For a = 7 the first name is web-vip010168008005, the address of dev_7_3; x2 is a second
      // slot of that device, and 009x3 a slot of dev_7_7. The last name carries no address, so it
      // belongs to no device.
      sessions->byAccount[acct] = {{.Name = "web-vip" + vip + "005", .Attached = true},
                                   {.Name = "web-vip" + vip + "005x2", .IdleSeconds = 4000},
                                   {.Name = "web-vip" + vip + "009x3", .IdleSeconds = 30},
                                   {.Name = "web-general", .IdleSeconds = 10}};
      (void)st->SetDeviceTerminalSlotNote(ctx, "coord", "dev_" + std::to_string(a) + "_1", acct, 2, "构建机", base::Time::Now());
      (void)st->SetDeviceTerminalSlotNote(ctx, "coord", "dev_" + std::to_string(a) + "_4", acct, 5, "logs", base::Time::Now());
      (void)st->SetDeviceTerminalPreset(ctx, "dev_" + std::to_string(a) + "_0", acct, "cd /srv && ls", true, base::Time::Now());
    }
    open({.Writable = true, .WebtermSessions = sessions});
  }
};

// Built on first use, before the timed loop. The tmux benchmark never calls it, so running that
// one alone creates no database.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OwnerBodyAllAccounts(benchmark::State& state) {
  auto& f = fixture();
  bench::runConsoleGET(state, f.routes, f.cookies, "/ui/admin/terminals/body?account=all");
  state.counters["devices"] = kAccounts * kDevicesPerAccount;
}
BENCHMARK(BM_OwnerBodyAllAccounts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneRow(benchmark::State& state) {
  auto& f = fixture();
  bench::runConsoleGET(state, f.routes, f.cookies, "/ui/admin/terminals/row?device_id=dev_7_5");
}
BENCHMARK(BM_OneRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One listing of a real account tmux server holding five sessions, as
// the page asks for it once per card: needs root and tmux.
void BM_RealTmuxListing(benchmark::State& state) {
  // Root is needed to add a user, hand over a directory and run tmux under another uid; without it
  // the benchmark is skipped before anything is created.
  if (::geteuid() != 0 || !webterm::lookPath("tmux")) {
    state.SkipWithError("needs root and tmux");
    return;
  }
  // The random part keeps the user and directory apart from those of another run.
  auto hex = crypto::RandomHex(6);
  const std::string account = "bench" + *hex;
  // List is later given only the account, so the system user and its directory must carry the name
  // derived from it.
  const std::string user = termproto::WtUnixUser(account);
  const std::filesystem::path run = std::filesystem::temp_directory_path() / ("webterm-bench-" + *hex);
  if (std::system(("useradd -r -M -s /bin/sh " + user + " >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError("useradd failed");
    return;
  }
  auto ids = webterm::lookupSystemUser(user);
  // The directory is created by root, so it is handed to the new user, whose tmux server has to
  // write there.
  std::filesystem::create_directories(run / user);
  (void)::chown((run / user).c_str(), ids->first, ids->second);
  const auto bg = base::Context::Background();
  // The first new-session starts the server and the other four join it through the same -L name.
  // Each sleep keeps its session open, since tmux closes a session when its command ends.
  for (int slot = 1; slot <= 5; ++slot) {
    (void)webterm::execTmux(bg, ids->first, ids->second, (run / user).string(),
                            {"-L", user, "new-session", "-d", "-s", "web-vip010168000002x" + std::to_string(slot),
                             "sleep 600"});
  }
  auto m = webterm::AccountTmux::NewAccountTmuxWebterm(run.string());
  std::size_t n = 0;
  for (auto _ : state) {
    // A failed listing marks the run as an error but does not return, so the cleanup after the
    // loop still runs.
    auto list = m->List(bg, account);
    if (!list) state.SkipWithError(list.error().Text().c_str());
    n = list ? list->size() : 0;
  }
  state.counters["sessions"] = static_cast<double>(n);
  (void)webterm::execTmux(bg, ids->first, ids->second, (run / user).string(), {"-L", user, "kill-server"});
  // Comes after kill-server, as the server worked in this directory, and the server must also be
  // gone before userdel, which refuses a user with running processes.
  std::filesystem::remove_all(run);
  (void)std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
}
// With a fixed iteration count the library makes no calibration runs, so the user and server are
// set up once for the 50 listings.
BENCHMARK(BM_RealTmuxListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
