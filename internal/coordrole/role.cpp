// Resolving which coordinator box this is from its two local files, and
// the check of a box id.
#include "internal/coordrole/role.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace coordrole {
namespace {

std::unexpected<base::Error> failText(std::string text) { return base::Fail(base::Error(std::move(text))); }

using base::ErrnoText;
using base::ReadFile;

}  // namespace

// The role decides first and the lock can only take write permission away, so no path through the
// second half turns a standby writable. Failures with the role file return an error, while trouble
// with the lock file still yields a result.
base::Result<Resolved> Resolve(std::string_view roleFile, std::string_view replicationLockFile) {
  if (base::TrimSpace(roleFile).empty()) return failText("role file path is empty");
  std::string path(roleFile);
  auto content = ReadFile(path);
  if (!content) {
    return base::Fail(base::Error::WithCause(
        fmt::format("read role file {}: {}", base::Quote(path), content.error().Text()), content.error()));
  }
  // Trimming and lower-casing let "  PriMary \r\n" count as "primary". The whole remaining text is
  // compared, so "primary standby" is refused.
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

  // A blank lock path means no lock is configured, and Writable stays as the role set it.
  if (!base::TrimSpace(replicationLockFile).empty()) {
    std::string lock(replicationLockFile);
    struct stat st;
    // Existence is all that counts: the content is not read, and a directory at this path locks
    // the box too.
    if (::stat(lock.c_str(), &st) == 0) {
      r.ReplicationLock = true;
      r.Writable = false;
    } else if (errno != ENOENT) {
      // Not knowing is not the same as absent: stay read-only.
      int e = errno;
      r.ReplicationLock = true;
      r.Writable = false;
      base::Logf("coordrole: cannot examine replication-lock file {}: stat {}: {}; treating it as present (read-only)",
                 base::Quote(lock), lock, ErrnoText(e));
    }
  }
  r.Marker = path;
  return r;
}

base::Result<void> ValidateBoxID(std::string_view id) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The order matters: the empty check must come before id[0] is read.
  bool ok = !id.empty() && id.size() <= 32 && lowerOrDigit(id[0]);
  // Hyphens are allowed from the second character on. The loop stops at the first bad character
  // because ok is part of its condition.
  for (size_t i = 1; ok && i < id.size(); ++i) ok = lowerOrDigit(id[i]) || id[i] == '-';
  if (ok) return {};
  // The doubled braces are fmt escapes and print as {0,31}.
  return failText(fmt::format(
      "box id {} is invalid: must match ^[a-z0-9][a-z0-9-]{{0,31}}$ (start with a lowercase letter or digit, then "
      "lowercase letters/digits/hyphens, 1-32 characters total)",
      base::Quote(id)));
}

}  // namespace coordrole
