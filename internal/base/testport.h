// Loopback ports for servers that a test starts in another process (or
// hands to a child as a flag), where the server cannot bind port 0 and
// report back.
//
// Binding port 0 and closing again is not enough for that: the kernel hands
// the same ephemeral range to every outgoing connection, so on a busy box a
// client socket of this or a parallel test can take the port before the
// server binds it. These ports lie below that range, and a lock file held
// until this process ends keeps parallel test processes from handing out
// the same port twice.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace base::testing {

inline int reservedLoopbackPort() {
  // Below the default ephemeral range (32768-60999) and above the ports
  // that system services usually claim.
  constexpr unsigned kLow = 20000, kSpan = 12000;
  static std::mutex mu;
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
  std::lock_guard lock(mu);
  for (unsigned tries = 0; tries < kSpan; ++tries) {
    const unsigned port = kLow + next++ % kSpan;
    const std::string lockPath = "/tmp/coord-test-port-" + std::to_string(port) + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) continue;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      continue;
    }
    // Nobody else in our tests holds it; check that nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    if (!free) {
      ::close(lockFd);
      continue;
    }
    return static_cast<int>(port);  // lockFd stays open: the reservation lasts until exit
  }
  throw std::runtime_error("no free loopback port left for tests");
}

}  // namespace base::testing
