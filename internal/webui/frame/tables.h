// The console's fixed tables, built once per process, each beside the
// pages that read it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace webui {

// The password hash (cost 12) a login or re-authentication for an unknown
// account is checked against, so that it costs the same work as a real
// one. Made once, on first use (Handler makes it at start-up).
const std::string& loginTimingHash();

// An auth-key tag: "^[a-z0-9_-]+$".
bool authKeyTagOK(std::string_view tag);

// Device-terminal service error codes answered with their own status.
inline constexpr std::array<std::pair<std::string_view, int>, 4> kDevTermErrorStatus = {
    {{"bad_action", 400}, {"bad_state", 400}, {"missing_field", 400}, {"not_candidate", 409}}};

// Console themes and their labels.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kThemeLabels = {
    {{"auto", "跟随系统"}, {"light", "浅色"}, {"dark", "深色"}, {"oled", "纯黑"}, {"vscode", "VS Code"}}};

// A terminal host's edge label: "^[a-z0-9]([a-z0-9-]*[a-z0-9])?$".
bool edgeLabelOK(std::string_view label);

// The five terminal font stacks (the first is the default) with the label
// the theme form shows.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTerminalFontFamilies = {{
    {"Consolas,Liberation Mono,Menlo,Courier,monospace", "默认(等宽)"},
    {"Menlo,Monaco,Consolas,monospace", "Menlo · Monaco"},
    {"Consolas,\"Courier New\",monospace", "Consolas"},
    {"\"DejaVu Sans Mono\",\"Liberation Mono\",monospace", "DejaVu · Liberation"},
    {"Menlo,Consolas,\"Noto Sans Mono CJK SC\",\"Microsoft YaHei Mono\",monospace", "等宽 + 中文"},
}};

// A terminal colour: "^#[0-9a-fA-F]{6}$".
bool terminalColorOK(std::string_view c);
// Query keys passed through to the terminal daemon.
inline constexpr std::array<std::string_view, 5> kTerminalPassQueryKeys = {"arg", "theme", "fontSize", "fontFamily",
                                                                           "titleFixed"};

// The exact paths that accept writes on a read-only box.
inline constexpr std::array<std::string_view, 7> kReadOnlyAllowed = {
    "/ui/login",         "/ui/logout", "/ui/admin/terminals/kill", "/ui/admin/terminals/kill-host",
    "/ui/admin/terminals/slot-note", "/ui/admin/devterm/open", "/ui/admin/devterm/renew"};

}  // namespace webui
