// coord: the coordination server of the velta mesh VPN.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/coord/entry.h"

// Passes the command line, an environment lookup and standard error to coordcmd::Main and exits
// with its result.
int main(int argc, char** argv) {
  // With argc 0 the offset is 0, so the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  int status = coordcmd::Main(args, env, std::cerr);
  std::cerr.flush();
  return status;
}
