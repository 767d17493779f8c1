// A secret handed from a write to the page its answer redirects to
// (post/redirect/get), so that reloading the page shows nothing new and
// makes nothing new.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/webui/html/html.h"

namespace webui {

// Held in this process's memory only, keyed to the session that made it:
// the first read of that session takes it, and it is gone after kTTL, when
// the session hands over another one, or, with kCap sessions holding one,
// when a newer one needs the room (the oldest goes first).
class secretHandoff {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTTL{300};
  static constexpr std::size_t kCap = 1024;

  struct item {
    html::Secret Value;
    std::string Note;
  };

  void Put(std::string_view sessionKey, item it, clock::time_point now = clock::now());
  // The session's item, removed; none when there is none or it is too old.
  std::optional<item> Take(std::string_view sessionKey, clock::time_point now = clock::now());

 private:
  struct held {
    item it;
    clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::string, held, std::less<>> bySession_;
};

}  // namespace webui
