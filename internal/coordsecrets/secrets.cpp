#include "internal/coordsecrets/secrets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"

namespace coordsecrets {
namespace {

std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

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
  std::string_view s = base::TrimSpace(line);
  if (s.empty() || s[0] == '#') return "";
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return std::string(base::TrimSpace(s.substr(0, i)));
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
