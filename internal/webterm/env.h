// The local terminal daemon's limits: four settings the console edits, and
// the daemon's environment file derived from them, rewritten atomically on
// every save and at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace webterm {

// Where the daemon reads its limits.
inline constexpr std::string_view kWebtermEnvPath = "/etc/velta-webterm/webterm.env";

inline constexpr std::string_view kSettingMaxSessions = "webterm_max_sessions";
inline constexpr std::string_view kSettingGlobalMax = "webterm_global_max";
inline constexpr std::string_view kSettingIdleHours = "webterm_idle_hours";
inline constexpr std::string_view kSettingHistory = "webterm_history";

struct Cfg {
  int Max = 8;          // sessions per account, 1–32
  int GlobalMax = 64;   // sessions on the box, 8–512
  int IdleHours = 48;   // idle hours before a session is reclaimed, 4–720
  int History = 10000;  // scrollback lines per session, 100–20000
  bool operator==(const Cfg&) const = default;
};

// The console form's four texts, checked in the order max sessions, idle
// hours, history, global max (note: the global limit comes last); the first
// failing field's message.
base::Result<Cfg> ValidateWebterm(std::string_view maxSessions, std::string_view idleHours, std::string_view history,
                                  std::string_view globalMax);

// A setting by key: the value, nullopt when never set, or a failure.
using SettingGetter = std::function<base::Result<std::optional<std::string>>(const base::Context&, std::string_view)>;

// The stored limits; a field whose setting is unreadable, missing, not an
// integer or out of range takes its default. Never fails.
Cfg FromKV(const base::Context& ctx, const SettingGetter& get);

// The environment file's exact text.
std::string WebtermEnvText(const Cfg& cfg);

// Replaces the file atomically (temporary file in its directory, flushed,
// mode 0644, renamed over it, directory flushed); creates the directory
// (0755) when missing. A failure leaves the file as it was.
base::Result<void> WriteWebtermEnv(const std::string& path, const Cfg& cfg);

// Whether the file exists, and its modification time in local time
// ("2025-01-31 17:05:09").
std::pair<bool, std::string> StatWebtermEnv(const std::string& path);

// Start-up: rewrites the file from the settings, unless its directory does
// not exist (no daemon on this box), which writes nothing and succeeds.
base::Result<void> RebuildWebtermEnv(const base::Context& ctx, const SettingGetter& get, const std::string& path);

}  // namespace webterm
