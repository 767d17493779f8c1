// The audit line: one line in the process log per administrative action,
//   admin: <actor> <action> <target> ok
//   admin: <actor> <action> <target> err=<error text>
// Every field is a single token (quoted when it holds white space, quotes,
// unprintable or odd characters), and no field can break the line or carry
// control or direction-changing characters into it. Long fields are
// clipped on a character boundary with a note of the bytes removed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace coordsvc {

inline constexpr std::size_t AuditTokenLimit = 512;
inline constexpr std::size_t AuditTailLimit = 1024;

// Writes the line through the process logger. Never fails.
void AuditAdminAction(std::string_view actor, std::string_view action, std::string_view target,
                      const std::optional<base::Error>& outcome);
void AuditAdminAction(std::string_view actor, std::string_view action, std::string_view target,
                      const base::Result<void>& outcome);

// The line as written, without the logger's date and time.
std::string auditLine(std::string_view actor, std::string_view action, std::string_view target,
                      const std::optional<base::Error>& outcome);

// The pieces of the line.
// The text whole when it fits in limit bytes; otherwise its bytes up to a
// character boundary at or before limit, then "…(+N bytes)".
std::string auditClip(std::string_view s, std::size_t limit);
// Clipped to 512 bytes; quoted (ASCII-only) when empty, invalid UTF-8 or
// holding a double quote, white space, an unprintable character or U+2800.
std::string auditToken(std::string_view s);
// Clipped to 1024 bytes; quoted when invalid UTF-8, starting with a double
// quote, or holding a control or format character or U+2028/U+2029.
std::string auditTail(std::string_view s);

// The actor text of an account: its e-mail, or "acct:<id>" when the lookup
// fails, finds nothing or the e-mail is empty. Reader is anything with the
// store's GetAccountByID.
template <typename Reader>
std::string AuditAccountName(const base::Context& ctx, Reader& reader, std::string_view accountID) {
  auto acct = reader.GetAccountByID(ctx, accountID);
  if (acct && *acct && !(*acct)->Email.empty()) return (*acct)->Email;
  return "acct:" + std::string(accountID);
}

}  // namespace coordsvc
