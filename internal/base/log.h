// The process logger: one line per call on standard error, prefixed with
// the local date and time as "2006/01/02 15:04:05 ".
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace base {

// Writes one line (a trailing newline is added when missing). Thread-safe.
void Log(std::string_view msg);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where lines go (tests); an empty function restores standard
// error. The sink receives the whole line including prefix and newline.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace base
