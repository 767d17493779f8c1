// An account's terminal theme (four colours) and font (size and family):
// the checks of the theme and font forms, and the readers that turn what
// is stored into values. The form readers always give a complete, valid
// set (the defaults on any flaw); the injection readers give only what is
// stored and valid, for the enter URLs. The readers are free functions of
// the console server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/frame/tables.h"

namespace webui {

class server;

// An account's theme, each colour "#RRGGBB" (either case, kept as given).
struct terminalColors {
  std::string Background = "#2b2b2b";
  std::string Foreground = "#d2d2d2";
  std::string Cursor = "#adadad";
  std::string SelectionBackground = "#4d4d4d";
  friend bool operator==(const terminalColors&, const terminalColors&) = default;
};

inline constexpr int kTerminalFontSizeMin = 8;
inline constexpr int kTerminalFontSizeMax = 32;
inline constexpr int kTerminalFontSizeDefault = 13;

struct terminalFont {
  int Size = kTerminalFontSizeDefault;
  std::string Family{kTerminalFontFamilies[0].first};
  friend bool operator==(const terminalFont&, const terminalFont&) = default;
};

// The four colours, or an error naming the first bad one (in that order).
base::Result<terminalColors> validateTerminalColors(std::string_view background, std::string_view foreground,
                                                    std::string_view cursor, std::string_view selection);
// A size of decimal digits only, 8–32; a family of the five stacks, byte
// for byte.
base::Result<int> validateFontSize(std::string_view text);
base::Result<std::string> validateFontFamily(std::string_view text);

// The stored theme's JSON text as the theme editor fills it: the whole
// default theme unless all four colours are there and valid.
terminalColors terminalColorsFromStored(std::string_view stored);
// The valid colours of a stored theme as compact JSON with the keys
// sorted; nothing when the text does not decode or no colour is valid.
std::optional<std::string> injectedThemeFromStored(std::string_view stored);

// An account's theme and font as stored: complete and valid for the theme
// editor, only the stored valid parts for enter URLs. Read failures are
// logged.
terminalColors terminalColorsForForm(server& s, httpd::Request& r, std::string_view accountID);
terminalFont fontForForm(server& s, httpd::Request& r, std::string_view accountID);
std::optional<std::string> resolveInjectedTheme(server& s, httpd::Request& r, std::string_view accountID);
std::optional<terminalFont> resolveInjectedFont(server& s, httpd::Request& r, std::string_view accountID);

}  // namespace webui
