#include "internal/coordsecrets/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace coordsecrets {
namespace {

std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

// The white space trimmed from each line: ASCII plus NEL and NBSP.
size_t leadingSpace(std::string_view v) {
  if (v.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(v[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (v.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0))
    return 2;
  return 0;
}
size_t trailingSpace(std::string_view v) {
  if (v.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(v.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (v.size() >= 2 && static_cast<unsigned char>(v[v.size() - 2]) == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
  return 0;
}
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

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

std::string stripCommentAndTrim(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (s.empty() || s[0] == '#') return "";
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return std::string(trimSpace(s.substr(0, i)));
  }
  return std::string(s);
}

base::Result<std::vector<std::string>> LoadFile(std::string_view path) {
  std::string p(path);
  auto data = readFile(p);
  if (!data) {
    return base::Fail(
        base::Error::WithCause(fmt::format("coordsecrets: read {}: {}", p, data.error().Text()), data.error()));
  }
  std::vector<std::string> secrets;
  std::string_view rest = *data;
  for (int lineNo = 1;; ++lineNo) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string secret = stripCommentAndTrim(line);
    if (!secret.empty()) {
      if (secret.size() < kMinSecretLen) {
        return failText(fmt::format("coordsecrets: {} line {}: secret must be at least {} bytes (got {})", p, lineNo,
                                    kMinSecretLen, secret.size()));
      }
      secrets.push_back(std::move(secret));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (secrets.empty()) return failText("coordsecrets: no secrets found");
  return secrets;
}

}  // namespace coordsecrets
