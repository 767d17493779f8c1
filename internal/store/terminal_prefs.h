// Account terminal preferences: per account an optional override of the
// web terminal's colours (a JSON object the console built, opaque here),
// its font, and the remembered terminal host with its connection mode. A
// missing row means no preference: the theme and font readers answer not
// found, the connect reader answers the defaults "local" and "proxy".
//
// Theme and font rows go with their account through the foreign keys; the
// connect row has none and is deleted by account deletion itself
// (terminal_hooks.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct AccountTerminalTheme {
  std::string Colors;
  bool Found = false;
};

struct AccountTerminalFont {
  std::int64_t Size = 0;
  std::string Family;
  bool Found = false;
};

struct AccountTerminalConnect {
  std::string Host;
  std::string Mode;
};

class TerminalPreferenceOps : protected Family {
 public:
  base::Result<AccountTerminalTheme> GetAccountTerminalTheme(const base::Context& ctx, std::string_view accountID);
  base::Result<void> SetAccountTerminalTheme(const base::Context& ctx, std::string_view accountID,
                                             std::string_view colors, base::Time now);
  // Deleting a missing row succeeds.
  base::Result<void> DeleteAccountTerminalTheme(const base::Context& ctx, std::string_view accountID);
  base::Result<AccountTerminalFont> GetAccountTerminalFont(const base::Context& ctx, std::string_view accountID);
  // An account id without an account fails on the foreign key.
  base::Result<void> SetAccountTerminalFont(const base::Context& ctx, std::string_view accountID,
                                            std::int64_t size, std::string_view family, base::Time now);
  base::Result<void> DeleteAccountTerminalFont(const base::Context& ctx, std::string_view accountID);
  // The defaults "local" and "proxy" without a row.
  base::Result<AccountTerminalConnect> GetAccountTerminalConnect(const base::Context& ctx,
                                                                 std::string_view accountID);
  // Any account id is accepted.
  base::Result<void> SetAccountTerminalConnect(const base::Context& ctx, std::string_view accountID,
                                               std::string_view host, std::string_view mode);

 protected:
  ~TerminalPreferenceOps() = default;
};

}  // namespace store
