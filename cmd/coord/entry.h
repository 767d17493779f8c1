// The process entry of coord: command dispatch, the server path and the
// mapping of outcomes to exit statuses (0 success or help, 1 failure,
// 2 usage error).
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cmd/coord/config.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace coordcmd {

// Carried by an error of run that must end the process with this status
// and print nothing more (help: 0, usage error: 2).
struct ExitStatus : base::ErrorDetail {
  explicit ExitStatus(int code) : Code(code) {}
  int Code;
};

// Main dispatches on the first argument (args excludes the program name)
// and returns the process exit status. Standard error is errOut.
int Main(std::span<const std::string> args, const EnvLookup& env, std::ostream& errOut);

// run is the server path: parse the configuration, then hand it to
// assemble under a cancellable root context.
base::Result<void> run(std::span<const std::string> args, const EnvLookup& env, std::ostream& errOut);

// The start-up assembly that builds and runs the server from a validated
// configuration; it returns after a fatal start-up failure, a listener
// failure or the graceful shutdown.
base::Result<void> assemble(const base::Context& ctx, const Config& cfg);

// The offline maintenance commands, chosen by the first argument. Each
// parses its own flags from args and returns the process exit status.
int runInitDB(std::span<const std::string> args, std::ostream& errOut);
int runBackfillEndpoints(std::span<const std::string> args, std::ostream& errOut);
int runMigrateSlotNoteKeys(std::span<const std::string> args, std::ostream& errOut);

}  // namespace coordcmd
