// The fragment registry: adding a template by name, and rendering it into a
// fresh or a given builder with the checks of its data's type and of where
// the fragment starts and ends.
#include "internal/webui/html/registry.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace html {

const base::Error ErrUnknownFragment("html: no fragment of that name");

void Registry::add(std::string name, const std::type_info& type, std::function<void(Builder&, const void*)> fn) {
  // try_emplace keeps an existing entry, so the old one goes first and a repeated name takes the
  // new function, with its size hint back at 0.
  fragments_.erase(name);
  fragments_.try_emplace(std::move(name), &type, std::move(fn));
}

base::Result<> Registry::render_into(Builder& b, std::string_view name, const std::type_info& type,
                                    const void* data) const {
  auto it = fragments_.find(name);
  if (it == fragments_.end()) return base::Fail(ErrUnknownFragment);
  // Must come before the call: fn casts data to its own type unchecked.
  if (*it->second.type != type)
    return base::Fail(fmt::format("html: fragment {} takes other data", base::json::Quote(name)));
  if (!b.BetweenTags())
    return base::Fail(fmt::format("html: fragment {} cannot start inside a tag", base::json::Quote(name)));
  // Turns a refused sink into an error, but what the fragment wrote before it stays in b.
  try {
    it->second.fn(b, data);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("html: fragment {}: {}", base::json::Quote(name), e.what()));
  }
  if (!b.BetweenTags())
    return base::Fail(fmt::format("html: fragment {} must end between tags", base::json::Quote(name)));
  return {};
}

base::Result<Raw> Registry::render(std::string_view name, const std::type_info& type, const void* data) const {
  auto it = fragments_.find(name);
  const std::size_t last = it == fragments_.end() ? 0 : it->second.lastSize.load(std::memory_order_relaxed);
  // Leaves a sixteenth for growth: after 1,600,000 bytes it reserves 1,700,000, and never under
  // 4096.
  Builder b(std::max<std::size_t>(4096, last + last / 16));
  if (auto ok = render_into(b, name, type, data); !ok) return base::Fail(ok.error());
  // An unknown name has already returned, so it is valid here. The size is read before Take
  // empties the builder.
  it->second.lastSize.store(b.size(), std::memory_order_relaxed);
  return std::move(b).Take();
}

}  // namespace html
