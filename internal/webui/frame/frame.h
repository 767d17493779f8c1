// The page frame every full console page embeds: who is signed in, the
// navigation's gates and facts, the theme and the read-only flag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/webui/html/html.h"

namespace webui {

struct baseData {
  std::string Email;
  html::Secret CSRF;
  std::string Active;  // the page key: "devices", "help", "board", …
  bool IsAdmin = false;
  std::string CoordVersion;
  bool IsReadOnly = false;
  std::string SystemTheme;  // "auto", "light", "dark", "oled", "vscode"; empty when none is stored
  std::optional<std::map<std::string, bool, std::less<>>> Caps;  // absent when the caller holds none
  std::int64_t NavDeviceCount = 0;                              // 0: not computed, the counter is hidden
  std::string SystemThemeLabel;
  bool NavCollapsed = false;
  bool NavDevTerm = false;
  std::int64_t reauthLeft = 0;

  bool Can(std::string_view cap) const { return Caps && Caps->find(cap) != Caps->end(); }
  std::int64_t ReauthExpiresIn() const { return reauthLeft; }
};

// The label of a console theme; that of "auto" for an empty or unknown one.
std::string_view themeLabel(std::string_view theme);

}  // namespace webui
