#include "internal/coordrole/role.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace coordrole {
namespace {

std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

// The operating system's text for errno in the lower-case form Go's os
// errors use ("no such file or directory").
std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  return t;
}

// Reads the whole file; errors read like Go's os.ReadFile ("open P: reason").
base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failText(fmt::format("open {}: {}", path, errnoText(errno)));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failText(fmt::format("read {}: {}", path, errnoText(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Result<Resolved> Resolve(std::string_view roleFile, std::string_view replicationLockFile) {
  if (base::TrimSpace(roleFile).empty()) return failText("role file path is empty");
  std::string path(roleFile);
  auto content = readFile(path);
  if (!content) {
    return base::Fail(base::Error::WithCause(
        fmt::format("read role file {}: {}", base::Quote(path), content.error().Text()), content.error()));
  }
  std::string word = base::ToLowerUnicode(base::TrimSpace(*content));
  Resolved r;
  if (word == "primary") {
    r.Role = "primary";
    r.Writable = true;
  } else if (word == "standby") {
    r.Role = "standby";
    r.Writable = false;
  } else {
    return failText(fmt::format("role file {} has invalid content {} (want \"primary\" or \"standby\")",
                                base::Quote(path), base::Quote(word)));
  }

  if (!base::TrimSpace(replicationLockFile).empty()) {
    std::string lock(replicationLockFile);
    struct stat st;
    if (::stat(lock.c_str(), &st) == 0) {
      r.ReplicationLock = true;
      r.Writable = false;
    } else if (errno != ENOENT) {
      // Not knowing is not the same as absent: stay read-only.
      int e = errno;
      r.ReplicationLock = true;
      r.Writable = false;
      base::Logf("coordrole: cannot examine replication-lock file {}: stat {}: {}; treating it as present (read-only)",
                 base::Quote(lock), lock, errnoText(e));
    }
  }
  r.Marker = path;
  return r;
}

base::Result<void> ValidateBoxID(std::string_view id) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !id.empty() && id.size() <= 32 && lowerOrDigit(id[0]);
  for (size_t i = 1; ok && i < id.size(); ++i) ok = lowerOrDigit(id[i]) || id[i] == '-';
  if (ok) return {};
  return failText(fmt::format(
      "box id {} is invalid: must match ^[a-z0-9][a-z0-9-]{{0,31}}$ (start with a lowercase letter or digit, then "
      "lowercase letters/digits/hyphens, 1-32 characters total)",
      base::Quote(id)));
}

}  // namespace coordrole
