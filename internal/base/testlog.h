// The process log captured for a test: every line written while a
// LogCapture lives, standard error again once it goes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace base::testing {

// A log line's text: without its "2006/01/02 15:04:05 " time stamp and
// its line feed.
inline std::string logMessage(std::string_view line) {
  std::string l(line.size() > 20 ? line.substr(20) : line);
  if (!l.empty() && l.back() == '\n') l.pop_back();
  return l;
}

inline std::vector<std::string> logMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(logMessage(l));
  return out;
}

// The audit lines among lines, each from "admin: " on, without its line
// feed.
inline std::vector<std::string> auditLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto at = line.find("admin: ");
    if (at == std::string::npos) continue;
    std::string l = line.substr(at);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(std::move(l));
  }
  return out;
}

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, whole (time stamp and line feed kept).
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // The lines so far, forgetting them.
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }
  // The lines so far that hold part, whole.
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& ln : lines_) {
      if (ln.find(part) != std::string::npos) out.push_back(ln);
    }
    return out;
  }
  int count(std::string_view part) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& ln : lines_) n += ln.find(part) != std::string::npos;
    return n;
  }
  // The lines so far, one after the other.
  std::string text() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& ln : lines_) out += ln;
    return out;
  }
  std::vector<std::string> messages() { return logMessages(lines()); }
  std::vector<std::string> audits() { return auditLines(lines()); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace base::testing
