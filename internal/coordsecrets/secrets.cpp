// Loading the server secrets file: comments stripped, blank lines skipped
// and every secret checked for length.
#include "internal/coordsecrets/secrets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace coordsecrets {
namespace {

std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

using base::ErrnoText;
using base::ReadFile;

}  // namespace

std::string stripCommentAndTrim(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  if (s.empty() || s[0] == '#') return "";
  // Starts at 1 because position 0 was handled above and s[i - 1] must exist. In "a#b #c" the "#"
  // at 1 follows "a" and stays, while the one at 4 follows a space, so "a#b" is returned.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return std::string(base::TrimSpace(s.substr(0, i)));
  }
  return std::string(s);
}

base::Result<std::vector<std::string>> LoadFile(std::string_view path) {
  std::string p(path);
  auto data = ReadFile(p);
  if (!data) {
    return base::Fail(
        base::Error::WithCause(fmt::format("coordsecrets: read {}: {}", p, data.error().Text()), data.error()));
  }
  std::vector<std::string> secrets;
  // A view into data, which must outlive the loop; the secrets themselves are copied out.
  std::string_view rest = *data;
  // Blank and comment lines count too, so the number matches what an editor shows.
  for (int lineNo = 1;; ++lineNo) {
    // On the last line nl is npos and substr takes all that is left, so a secret without a final
    // newline is still read before the loop ends.
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string secret = stripCommentAndTrim(line);
    if (!secret.empty()) {
      // Measured in bytes after the remark and white space are gone.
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
