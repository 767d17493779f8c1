// Running a program and reading what it writes on standard output.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace base {

// How a captured run ended: the child's wait status, or that the context
// ended first and the child was killed (and reaped).
struct Captured {
  int Status = 0;
  bool Killed = false;
};

// The step a captured run failed at ("pipe", "spawn" or "wait") and its
// errno, for the caller to word.
struct SpawnFailure {
  std::string_view Step;
  int Errno = 0;
};

// Starts argv[0], looked up in PATH, with argv, stdin and stderr on
// /dev/null and stdout on a pipe; env is the child's environment (none:
// this process's own). Every piece of output read is handed to onOutput
// until the program closes its output or ctx ends; then the program is
// killed if ctx ended, and it is always reaped.
std::expected<Captured, SpawnFailure> SpawnCapture(const Context& ctx, const std::vector<std::string>& argv,
                                                   const std::function<void(std::string_view)>& onOutput,
                                                   const std::vector<std::string>* env = nullptr);

}  // namespace base
