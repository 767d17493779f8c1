#include "internal/coordrole/role.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "internal/base/log.h"

namespace coordrole {
namespace {

std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

bool isSpaceASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims ASCII and the common Unicode white space (NEL, NBSP) like Go's
// strings.TrimSpace does for the texts these files hold.
std::string_view trimSpace(std::string_view s) {
  auto lead = [](std::string_view v) -> size_t {
    if (v.empty()) return 0;
    if (isSpaceASCII(v[0])) return 1;
    if (v.size() >= 2 && static_cast<unsigned char>(v[0]) == 0xC2 &&
        (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0))
      return 2;
    return 0;
  };
  auto trail = [](std::string_view v) -> size_t {
    if (v.empty()) return 0;
    if (isSpaceASCII(v.back())) return 1;
    if (v.size() >= 2 && static_cast<unsigned char>(v[v.size() - 2]) == 0xC2 &&
        (static_cast<unsigned char>(v.back()) == 0x85 || static_cast<unsigned char>(v.back()) == 0xA0))
      return 2;
    return 0;
  };
  while (size_t n = lead(s)) s.remove_prefix(n);
  while (size_t n = trail(s)) s.remove_suffix(n);
  return s;
}

// The operating system's text for errno in the lower-case form Go's os
// errors use ("no such file or directory").
std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  return t;
}

// Go's %q for the paths and words quoted here (ASCII escapes; other bytes kept).
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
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
  if (trimSpace(roleFile).empty()) return failText("role file path is empty");
  std::string path(roleFile);
  auto content = readFile(path);
  if (!content) {
    return base::Fail(base::Error::WithCause(
        fmt::format("read role file {}: {}", quote(path), content.error().Text()), content.error()));
  }
  std::string word(trimSpace(*content));
  for (auto& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Resolved r;
  if (word == "primary") {
    r.Role = "primary";
    r.Writable = true;
  } else if (word == "standby") {
    r.Role = "standby";
    r.Writable = false;
  } else {
    return failText(fmt::format("role file {} has invalid content {} (want \"primary\" or \"standby\")", quote(path),
                                quote(word)));
  }

  if (!trimSpace(replicationLockFile).empty()) {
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
                 quote(lock), lock, errnoText(e));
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
      quote(id)));
}

}  // namespace coordrole
