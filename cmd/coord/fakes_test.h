// Fakes shared by the start-up tests: the process log captured as lines,
// and a clock whose sleeps advance it along a script.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/coord/loops.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace coordcmd {

// The log lines written while it lives, without their time stamp and
// line feed.
class LogLines {
 public:
  LogLines() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string l(line.size() > 20 ? line.substr(20) : line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  ~LogLines() { base::SetLogSink({}); }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A clock whose sleeps advance it; once maxSleeps sleeps are used up, the
// next one calls cancel (which ends the loop's context) and fails. A body
// models a slow pass by moving now itself.
struct scriptedClock {
  base::Time now = base::Time::Unix(1'800'000'000);
  std::vector<base::Duration> sleeps;
  std::size_t maxSleeps = 0;
  std::function<void()> cancel;
  loopClock clock() {
    return loopClock{
        .Now = [this] { return now; },
        .Sleep = [this](const base::Context&, base::Duration d) {
          if (sleeps.size() == maxSleeps) {
            cancel();
            return false;
          }
          sleeps.push_back(d);
          now = now.Add(d);
          return true;
        },
    };
  }
};

}  // namespace coordcmd
