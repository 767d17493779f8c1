// Entry points whose bodies arrive with later work: the start-up assembly
// and the three maintenance commands. Until then each says plainly that it
// is not built and fails, so nothing pretends to have run.
#include <string_view>

#include "cmd/coord/entry.h"

namespace coordcmd {
namespace {

int notBuilt(std::string_view command, std::ostream& errOut) {
  errOut << "coord: " << command << ": this maintenance command is not built yet\n";
  errOut.flush();
  return 1;
}

}  // namespace

base::Result<void> assemble(const base::Context&, const Config&) {
  return base::Fail(
      base::Error("configuration is valid, but the server start-up assembly is not built yet; nothing was started"));
}

int runInitDB(std::span<const std::string>, std::ostream& errOut) { return notBuilt("init-db", errOut); }
int runBackfillEndpoints(std::span<const std::string>, std::ostream& errOut) {
  return notBuilt("backfill-endpoints", errOut);
}
int runMigrateSlotNoteKeys(std::span<const std::string>, std::ostream& errOut) {
  return notBuilt("migrate-slot-note-keys", errOut);
}

}  // namespace coordcmd
