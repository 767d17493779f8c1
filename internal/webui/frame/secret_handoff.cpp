/*
 * Keeps one item per session in a map, with every access under one mutex. Put drops aged entries,
 * makes room if needed and then stores. Take removes the entry before looking at its age, so an
 * item is handed out at most once and an expired one is dropped unseen.
 */
#include "internal/webui/frame/secret_handoff.h"

#include <algorithm>
#include <utility>

namespace webui {

void secretHandoff::Put(std::string_view sessionKey, item it, clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(bySession_, [now](const auto& kv) { return now - kv.second.at >= kTTL; });
  // A session replacing its own item takes no new room, so nobody else's is evicted for it.
  if (!bySession_.contains(sessionKey) && bySession_.size() >= kCap) {
    auto oldest = std::min_element(bySession_.begin(), bySession_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    bySession_.erase(oldest);
  }
  bySession_.insert_or_assign(std::string(sessionKey), held{std::move(it), now});
}

std::optional<secretHandoff::item> secretHandoff::Take(std::string_view sessionKey, clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = bySession_.find(sessionKey);
  if (found == bySession_.end()) return std::nullopt;
  held h = std::move(found->second);
  bySession_.erase(found);
  if (now - h.at >= kTTL) return std::nullopt;
  return std::move(h.it);
}

}  // namespace webui
