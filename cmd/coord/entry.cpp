// The process entry: command dispatch, running the server and mapping
// outcomes to exit statuses.
#include "cmd/coord/entry.h"

#include <string_view>

#include "internal/base/allocator.h"

namespace coordcmd {

base::Result<void> run(std::span<const std::string> args, const EnvLookup& env, std::ostream& errOut) {
  // glibc gives a thread that meets a busy arena one of its own, up to
  // eight per core, and as a fleet's re-polls move between the I/O, worker
  // and answer threads every arena keeps pages of its own that the others
  // cannot use: two arenas, unless the environment sets the number, before
  // the server's first thread.
  constexpr int kAllocatorArenas = 2;
  (void)base::LimitAllocatorArenas(kAllocatorArenas, env);
  auto cfg = parseConfig(args, env, errOut);
  if (cfg) {
    // Plain lines, without the logger's date prefix.
    for (const auto& line : cfg->DeprecatedWarnings) errOut << line << '\n';
    errOut.flush();
  }
  if (!cfg) {
    if (base::Is(cfg.error(), ErrHelp)) {
      return base::Fail(base::Error::WithDetail(cfg.error().Text(), std::make_shared<ExitStatus>(0), cfg.error()));
    }
    if (base::Is(cfg.error(), errUsage)) {
      return base::Fail(base::Error::WithDetail(cfg.error().Text(), std::make_shared<ExitStatus>(2), cfg.error()));
    }
    return base::Fail(cfg.error());
  }
  auto [root, cancel] = base::Context::WithCancel(base::Context::Background());
  auto result = assemble(root, *cfg);
  cancel();
  return result;
}

int Main(std::span<const std::string> args, const EnvLookup& env, std::ostream& errOut) {
  if (!args.empty()) {
    const std::string& word = args[0];
    auto rest = args.subspan(1);
    if (word == "backfill-endpoints") return runBackfillEndpoints(rest, errOut);
    if (word == "init-db") return runInitDB(rest, errOut);
    if (word == "migrate-slot-note-keys") return runMigrateSlotNoteKeys(rest, errOut);
  }
  auto result = run(args, env, errOut);
  if (result) return 0;
  if (const auto* exit = base::As<ExitStatus>(result.error())) return exit->Code;
  errOut << "coord: " << result.error().Text() << '\n';
  errOut.flush();
  return 1;
}

}  // namespace coordcmd
