// Whole-file reads and the errno texts they report in Go's words.
#include "internal/base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  // Lower-cases the first letter only when the second is not a capital too, so "No such file or
  // directory" becomes "no such file or directory" while a text that opens with an acronym keeps
  // its capitals.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  return t;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, ErrnoText(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace base
